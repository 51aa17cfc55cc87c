// A small W3C WebDriver client on Node's built-in fetch, enough to drive the
// application's windows through WebKitWebDriver.
export class WebDriverError extends Error {
	constructor(value, what = '') {
		super(`${value?.error ?? 'webdriver error'}: ${value?.message ?? JSON.stringify(value)}${what ? ` (${what})` : ''}`);
		this.error = value?.error;
	}
}

export async function request(base, method, path, body) {
	const response = await fetch(base + path, {
		method,
		headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
		body: body === undefined ? undefined : JSON.stringify(body)
	});
	const text = await response.text();
	let json;
	try {
		json = JSON.parse(text);
	} catch {
		throw new WebDriverError({ error: `HTTP ${response.status}`, message: text }, `${method} ${path}`);
	}
	if (!response.ok) {
		const script = body?.script ? `: ${body.script.trim().split('\n')[0].slice(0, 120)}` : '';
		throw new WebDriverError(json.value, `${method} ${path}${script}`);
	}
	return json.value;
}

export class Session {
	constructor(base, id) {
		this.base = base;
		this.id = id;
	}

	cmd(method, path, body) {
		return request(this.base, method, `/session/${this.id}${path}`, body);
	}

	// Runs `script` (a function body) in the current window's page; `args`
	// are its `arguments`. A returned promise is awaited by the driver.
	execute(script, ...args) {
		return this.cmd('POST', '/execute/sync', { script, args });
	}

	// Runs `script`, which calls `arguments[arguments.length - 1]` with its
	// result.
	executeAsync(script, ...args) {
		return this.cmd('POST', '/execute/async', { script, args });
	}

	// Calls a command through the page's bridge; resolves { ok } or { error }.
	invoke(command, args) {
		return this.executeAsync(
			`const done = arguments[arguments.length - 1];
			 window.__VESK_BRIDGE__.invoke(arguments[0], arguments[1]).then(
			   (ok) => done({ ok }), (error) => done({ error: String(error) }));`,
			command,
			args ?? {}
		);
	}

	url() {
		return this.cmd('GET', '/url');
	}
	navigate(url) {
		return this.cmd('POST', '/url', { url });
	}
	title() {
		return this.cmd('GET', '/title');
	}
	windowHandle() {
		return this.cmd('GET', '/window');
	}
	windowHandles() {
		return this.cmd('GET', '/window/handles');
	}
	switchToWindow(handle) {
		return this.cmd('POST', '/window', { handle });
	}
	windowRect() {
		return this.cmd('GET', '/window/rect');
	}
	screenshot() {
		return this.cmd('GET', '/screenshot');
	}
	findElement(css) {
		return this.cmd('POST', '/element', { using: 'css selector', value: css });
	}
	click(element) {
		return this.cmd('POST', `/element/${Object.values(element)[0]}/click`, {});
	}
	delete() {
		return request(this.base, 'DELETE', `/session/${this.id}`);
	}

	// Evaluates `script` until it returns a truthy value and returns that;
	// fails after `timeoutMs`.
	async waitFor(script, { timeoutMs = 10000, args = [] } = {}) {
		const deadline = Date.now() + timeoutMs;
		for (;;) {
			const value = await this.execute(script, ...args);
			if (value) return value;
			if (Date.now() > deadline) throw new Error(`timed out waiting for: ${script}`);
			await new Promise((resolve) => setTimeout(resolve, 50));
		}
	}
}
