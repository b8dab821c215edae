// Builds the page of the window into one folder that the C++ build embeds:
//   node build.mjs OUT_DIR
// The script bundle, its style sheet, the preview's, the graph layout's and
// the PDF's workers and
// the static files.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { importCircles } from './import_circles.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, 'out'));
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

const app = await build({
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
const circles = importCircles(app.metafile);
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
copyFileSync(join(here, 'static', 'icon.svg'), join(out, 'icon.svg'));

// The chunks the page's script imports before it can run, named in the page
// itself: fetched at once, side by side, instead of one level of imports
// after the other.
function staticImports(file, seen = new Set()) {
  for (const i of app.metafile.outputs[file]?.imports ?? []) {
    if (i.kind === 'import-statement' && !seen.has(i.path)) {
      seen.add(i.path);
      staticImports(i.path, seen);
    }
  }
  return seen;
}
const entry = Object.keys(app.metafile.outputs).find((f) => f.endsWith('/app.js') || f === 'app.js');
const preloads = [...staticImports(entry)]
  .map((f) => `  <link rel="modulepreload" href="/${relative(out, resolve(here, f)).split(sep).join('/')}">\n`).join('');
const html = readFileSync(join(here, 'static', 'index.html'), 'utf8');
writeFileSync(join(out, 'index.html'), html.replace(/(\s*<script type="module")/, `\n${preloads.trimEnd()}$1`));
