import adapter from '@sveltejs/adapter-static';

// The build's output folder and SvelteKit's work folder can be moved (the
// build-output test builds into a temporary folder so it never races the
// real build that the application embeds).
const out = process.env.VESK_UI_OUT || 'build';

/** @type {import('@sveltejs/kit').Config} */
export default {
  kit: {
    // The root path falls back to the shell with absolute asset paths; the
    // pre-rendered settings.html and help.html keep relative ones.
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: true }),
    outDir: process.env.VESK_UI_KIT_DIR || '.svelte-kit'
  }
};
