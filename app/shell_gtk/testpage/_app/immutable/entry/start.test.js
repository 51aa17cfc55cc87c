// The shell's own test page: shows the route the window reached, and loads the
// version stamp through fetch as the real front end's router does.
document.getElementById('route').textContent = location.pathname;
window.__veskTestPage = { route: location.pathname };
fetch('/_app/version.json', { cache: 'no-store' })
	.then((r) => r.json())
	.then((v) => {
		window.__veskTestPage.version = v.version;
	});
