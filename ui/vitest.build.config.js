// The build-output test: builds the front end into a folder of its own and
// checks the files the application embeds.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/build/**/*.test.js'],
    testTimeout: 120000,
    hookTimeout: 180000
  }
});
