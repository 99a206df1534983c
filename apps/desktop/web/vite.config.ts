/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';

const here = import.meta.dirname ?? new URL('.', import.meta.url).pathname;

// The fonts' OFL texts travel with the fonts they cover.
function fontLicences(): Plugin {
  const licences: Record<string, string> = {
    'licenses/Inter-OFL.txt': 'node_modules/@fontsource-variable/inter/LICENSE',
    'licenses/InterTight-OFL.txt': 'node_modules/@fontsource-variable/inter-tight/LICENSE',
    'licenses/JetBrainsMono-OFL.txt': 'node_modules/@fontsource-variable/jetbrains-mono/LICENSE',
  };
  return {
    name: 'font-licences',
    apply: 'build',
    generateBundle() {
      for (const [fileName, from] of Object.entries(licences)) {
        this.emitFile({ type: 'asset', fileName, source: readFileSync(resolve(here, from)) });
      }
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [react(), fontLicences()],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    // The shell serves every file from its table; nothing is worth inlining as data: URLs.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2020',
    rollupOptions: {
      input: {
        index: resolve(here, 'index.html'),
        '404': resolve(here, '404.html'),
      },
    },
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
