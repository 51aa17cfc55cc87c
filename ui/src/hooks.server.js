// Runs only at build time, while the empty page shells are pre-rendered.
//
// Every window loads one of two shells: the main window the root shell, the
// settings and help windows one and the same page shell, whose route the
// window's start-up script sets. So a shell links nothing that depends on a
// page: only the router's start-up modules (the start and application modules
// and what they import) are preloaded; page modules and their style sheets are
// fetched by the router when it renders the page.
import { readFileSync } from 'node:fs';
import { building } from '$app/environment';

let startupModules = null;

// The start and application modules and their static imports, from Vite's
// manifest of the client build, which is complete before pre-rendering starts.
function startup() {
  if (startupModules) return startupModules;
  const kitDir = process.env.VESK_UI_KIT_DIR || '.svelte-kit';
  const manifest = JSON.parse(readFileSync(`${kitDir}/output/client/.vite/manifest.json`, 'utf8'));
  const files = new Set();
  const visit = (key) => {
    const entry = manifest[key];
    if (!entry || files.has(entry.file)) return;
    files.add(entry.file);
    for (const dep of entry.imports ?? []) visit(dep);
  };
  for (const [key, entry] of Object.entries(manifest)) {
    if (entry.isEntry && entry.file.includes('/entry/')) visit(key);
  }
  if (files.size === 0) throw new Error('no start-up modules in the client manifest');
  startupModules = files;
  return files;
}

const stylesheetLink = /\n\s*<link href="[^"]*" rel="stylesheet">/g;

export function handle({ event, resolve }) {
  // The development server has no client manifest and serves modules as
  // they are.
  if (!building) return resolve(event);
  return resolve(event, {
    preload: ({ type, path }) =>
      type === 'js' && startup().has(path.replace(/^(\.\/|\/)/, '')),
    transformPageChunk: ({ html }) => html.replace(stylesheetLink, '')
  });
}
