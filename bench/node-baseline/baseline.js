// What a small Node.js script does with the two incident directories, for comparison with the
// daemon: watch them, wait for 2 s of quiet per file, then PUT an incident document as JSON and
// a PDF as a multipart form, with up to five attempts 1, 2, 4 and 8 s apart.
//   node baseline.js API_URL API_KEY JSON_DIR PDF_DIR
import { watch } from 'chokidar';
import { readFile } from 'node:fs/promises';
import { basename, dirname, extname } from 'node:path';

const [apiUrl, apiKey, jsonDir, pdfDir] = process.argv.slice(2);
const quietMs = 2000;
const timers = new Map();
const seen = new Set(); // every file the watcher reported, told at exit

// "ABC-123_alarm.pdf" -> "ABC 123", as the daemon names a PDF's incident.
function incidentIdOf(path) {
  let stem = basename(path, extname(path));
  const underscore = stem.lastIndexOf('_');
  if (underscore >= 0) stem = stem.slice(0, underscore);
  return stem.replaceAll('-', ' ');
}

async function send(path) {
  const headers = { Authorization: `Bearer ${apiKey}` };
  if (path.toLowerCase().endsWith('.json')) {
    const document = JSON.parse(await readFile(path, 'utf8'));
    return fetch(`${apiUrl}/api/incident/generic`, {
      method: 'PUT',
      headers: { ...headers, 'Content-Type': 'application/json' },
      body: JSON.stringify(document),
    });
  }
  const form = new FormData();
  form.append('incidentId', incidentIdOf(path));
  const content = new Blob([await readFile(path)], { type: 'application/octet-stream' });
  form.append('file', content, basename(path));
  return fetch(`${apiUrl}/api/incident/pdf`, { method: 'PUT', headers, body: form });
}

async function upload(path) {
  for (let attempt = 1; attempt <= 5; ++attempt) {
    try {
      const response = await send(path);
      await response.arrayBuffer();
      if (response.ok) {
        console.log(`uploaded ${path}`);
      } else {
        console.log(`rejected: HTTP ${response.status}`);
      }
      return;
    } catch (error) {
      console.log(`attempt failed: ${error.cause?.code ?? error.code ?? error.message}`);
      if (attempt < 5) await new Promise((resolve) => setTimeout(resolve, 1000 * 2 ** (attempt - 1)));
    }
  }
  console.log(`gave up: ${path}`);
}

function changed(path) {
  const wanted = dirname(path) === jsonDir ? '.json' : dirname(path) === pdfDir ? '.pdf' : null;
  if (extname(path).toLowerCase() !== wanted) return;
  seen.add(path);
  clearTimeout(timers.get(path));
  timers.set(path, setTimeout(() => {
    timers.delete(path);
    upload(path);
  }, quietMs));
}

const watcher = watch([jsonDir, pdfDir], { ignoreInitial: true, depth: 0 });
watcher
  .on('add', changed)
  .on('change', changed)
  .on('error', (error) => console.log(`watcher error: ${error.code ?? error.message}`))
  .on('ready', () => console.log('ready'));
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    console.log(`saw ${seen.size} files`);
    watcher.close().then(() => process.exit(0));
  });
}
