// The window shell's script interface, injected into the top frame of every
// window before the page's own scripts. The pages reach it through one module
// of the front end as `window.__VESK_BRIDGE__`:
//
//   invoke(command, args)   -> Promise of the command's JSON answer; rejects
//                              with the command's error text (a string)
//   emit(event, payload)    -> Promise, settled once the event is handed over;
//                              every window receives it, the sender included
//   listen(event, handler)  -> Promise of an unlisten function; handler gets
//                              { event, payload }
//   once(event, handler)    -> as listen, removed before its first call
//   setSize(width, height)  -> Promise; the current window's content size in
//                              logical pixels
//   close()                 -> Promise; closes the current window
//   open(options)           -> Promise of null (cancelled), a path, or an
//                              array of paths; options: { directory, multiple,
//                              title, filters: [{ name, extensions }] }
//
// `app-launched` is sent once, when the main page first listens for it; should
// it arrive before the listener is in place (the event and the listen answer
// travel apart), it is kept and handed to the first listener registered for
// it.
(() => {
	'use strict';
	if (window.__VESK_BRIDGE__ || !window.webkit || !window.webkit.messageHandlers.vesk) return;
	const channel = window.webkit.messageHandlers.vesk;
	const post = (cmd, args) =>
		channel.postMessage(JSON.stringify({ cmd: String(cmd), args: args ?? {} })).then((text) => {
			const answer = JSON.parse(text);
			if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
			return answer.ok;
		});

	const listeners = new Map();
	let nextId = 1;
	let keptLaunch = null;

	const deliver = (event, payloadText) => {
		let payload;
		try {
			payload = JSON.parse(payloadText);
		} catch {
			return;
		}
		dispatch(event, payload);
	};

	const dispatch = (event, payload) => {
		const handlers = listeners.get(event);
		if (!handlers || handlers.size === 0) {
			if (event === 'app-launched') keptLaunch = { payload };
			return;
		}
		for (const handler of [...handlers.values()]) {
			try {
				handler({ event, payload });
			} catch (e) {
				console.error(e);
			}
		}
	};

	// A large event comes in parts, one after another with nothing between
	// them; the last delivers the whole. A part of another event, or the
	// first part after a page load, starts again.
	let parts = [];
	let partsEvent = null;
	const deliverPart = (event, text, last) => {
		if (event !== partsEvent) parts = [];
		partsEvent = event;
		parts.push(text);
		if (!last) return;
		const whole = parts.join('');
		parts = [];
		partsEvent = null;
		deliver(event, whole);
	};

	// A run's completion comes as its rows, part after part, each read as
	// it comes, and then the rest of the payload with the path of the rows'
	// empty list and the number of parts; nothing comes between them. A part
	// of another event, or the first after a page load, starts again; an
	// event whose parts are not all there, or not all readable, is dropped,
	// as an unreadable payload is.
	let items = [];
	let itemsEvent = null;
	const deliverItems = (event, text) => {
		if (event !== itemsEvent) items = [];
		itemsEvent = event;
		try {
			items.push(JSON.parse('[' + text + ']'));
		} catch {
			items.push(null);
		}
	};
	const deliverSpliced = (event, text, pathText, count) => {
		const got = event === itemsEvent ? items : [];
		items = [];
		itemsEvent = null;
		let payload;
		let path;
		try {
			payload = JSON.parse(text);
			path = JSON.parse(pathText);
		} catch {
			return;
		}
		if (got.length !== count || got.includes(null) || !Array.isArray(path) || path.length === 0) return;
		let holder = payload;
		for (const key of path.slice(0, -1)) holder = holder !== null && typeof holder === 'object' ? holder[key] : undefined;
		const key = path[path.length - 1];
		if (holder === null || typeof holder !== 'object' || !Array.isArray(holder[key]) || holder[key].length !== 0) return;
		holder[key] = got.flat();
		dispatch(event, payload);
	};

	const listen = async (event, handler, once) => {
		event = String(event);
		await post('shell:event_listen', { event });
		const id = nextId++;
		let handlers = listeners.get(event);
		if (!handlers) listeners.set(event, (handlers = new Map()));
		const unlisten = () => {
			if (handlers.delete(id)) post('shell:event_unlisten', { event }).catch(() => {});
		};
		const call = once
			? (e) => {
					unlisten();
					handler(e);
				}
			: handler;
		handlers.set(id, call);
		if (event === 'app-launched' && keptLaunch) {
			const kept = keptLaunch;
			keptLaunch = null;
			setTimeout(() => {
				if (handlers.get(id) === call) call({ event, payload: kept.payload });
			}, 0);
		}
		return unlisten;
	};

	const bridge = Object.freeze({
		invoke: (command, args) => post(command, args),
		emit: (event, payload) =>
			post('shell:event_emit', { event: String(event), payload: payload === undefined ? null : payload }).then(
				() => undefined
			),
		listen: (event, handler) => listen(event, handler, false),
		once: (event, handler) => listen(event, handler, true),
		setSize: (width, height) => post('shell:window_set_size', { width, height }).then(() => undefined),
		close: () => post('shell:window_close', {}).then(() => undefined),
		open: (options) => post('shell:dialog_open', options ?? {}),
		deliver,
		deliverPart,
		deliverItems,
		deliverSpliced
	});
	Object.defineProperty(window, '__VESK_BRIDGE__', {
		value: bridge,
		writable: false,
		configurable: false,
		enumerable: false
	});
})();
