// Builds the page of the window into one folder that the C++ build embeds:
//   node build.mjs OUT_DIR
// The script bundle, its style sheet, the preview's, the graph layout's and
// the PDF's workers and
// the static files.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { importCircles } from './import_circles.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, 'out'));
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

const page = await build({
  entryPoints: { app: join(here, 'src/main.tsx') },
  absWorkingDir: here,
  metafile: true,
  outdir: out,
  bundle: true,
  format: 'esm',
  splitting: true,
  chunkNames: 'chunks/[name]-[hash]',
  target: 'es2022',
  minify: true,
  legalComments: 'none',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  loader: { '.css': 'css' },
  logLevel: 'warning',
});
// No module of the page imports, by any path, one that imports it back.
const circles = importCircles(page.metafile);
if (circles.length) {
  console.error('The page has import circles:\n' + circles.map((c) => '  ' + c.join(' -> ')).join('\n'));
  process.exit(1);
}

// The preview's Markdown work and the link graph's layout run in workers of
// their own, loaded from the page's own origin (the content security
// policy's script-src 'self').
await build({
  entryPoints: {
    'preview-worker': join(here, 'src/docs/preview_worker.ts'),
    'graph-layout-worker': join(here, 'src/graph/layout_worker.ts'),
  },
  outdir: out,
  bundle: true,
  format: 'iife',
  target: 'es2022',
  minify: true,
  legalComments: 'none',
  logLevel: 'warning',
});

// pdf.js runs its parser in a worker loaded from the page's own origin.
copyFileSync(join(here, 'node_modules/pdfjs-dist/build/pdf.worker.min.mjs'), join(out, 'pdf.worker.mjs'));
for (const name of ['index.html', 'icon.svg']) copyFileSync(join(here, 'static', name), join(out, name));
