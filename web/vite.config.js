// Build of the console: one page, its script and style under assets/, and a
// favicon.ico drawn by favicon.js. Nothing is fetched from elsewhere at run time.
import { defineConfig } from 'vite';
import { faviconIco } from './favicon.js';

function favicon() {
  return {
    name: 'qv-favicon',
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'favicon.ico', source: faviconIco() });
    },
    configureServer(server) {
      server.middlewares.use('/favicon.ico', (_req, res) => {
        res.setHeader('Content-Type', 'image/x-icon');
        res.end(faviconIco());
      });
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [favicon()],
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    target: 'es2020',
    reportCompressedSize: false,
  },
  server: {
    // `npm run dev` forwards the API to a service on the usual port.
    proxy: { '/api': 'http://127.0.0.1:8080', '/health': 'http://127.0.0.1:8080' },
  },
});
