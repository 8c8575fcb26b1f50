// The pages' built size: every file of the build as it lies on disk, as
// gzip would send it and as the desktop program embeds it (Brotli), the
// part the page loads at start (index.html and what it links), and whether
// the map libraries stay out of that start.
//
// usage: node bench/pages_bundle_size.mjs [built dist folder]
// Without a folder it builds web/ into a temporary one first.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
let dist = process.argv[2];
let temporary = null;
if (!dist) {
  temporary = mkdtempSync(join(tmpdir(), "brolt-pages-dist-"));
  dist = temporary;
  execFileSync("npm", ["run", "--silent", "build", "--", "--outDir", dist, "--emptyOutDir", "--logLevel", "warn"], {
    cwd: join(root, "web"),
    stdio: "inherit",
  });
}

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

const kb = (n) => `${(n / 1024).toFixed(1)} KiB`.padStart(11);
const rows = files(dist)
  .map((path) => {
    const body = readFileSync(path);
    return {
      name: relative(dist, path),
      raw: body.length,
      gzip: gzipSync(body, { level: 9 }).length,
      brotli: brotliCompressSync(body, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length,
      body,
    };
  })
  .sort((a, b) => b.raw - a.raw);

console.log(`pages build in ${dist}\n`);
console.log(`${"file".padEnd(44)}${"raw".padStart(11)}${"gzip".padStart(11)}${"brotli".padStart(11)}`);
for (const r of rows) console.log(`${r.name.padEnd(44)}${kb(r.raw)}${kb(r.gzip)}${kb(r.brotli)}`);
const sum = (list, key) => list.reduce((n, r) => n + r[key], 0);
console.log(`${"all files".padEnd(44)}${kb(sum(rows, "raw"))}${kb(sum(rows, "gzip"))}${kb(sum(rows, "brotli"))}`);

// What the page loads before it can show anything: the HTML and the
// scripts and style sheets it names, with their static imports.
const html = rows.find((r) => r.name === "index.html");
const linked = new Set(["index.html"]);
const queue = [...html.body.toString().matchAll(/(?:src|href)="\/?([^"]+\.(?:js|css))"/g)].map((m) => m[1]);
while (queue.length) {
  const name = queue.shift();
  if (linked.has(name)) continue;
  linked.add(name);
  const row = rows.find((r) => r.name === name);
  if (!row || !name.endsWith(".js")) continue;
  for (const m of row.body.toString().matchAll(/\bimport\s*(?:[\w{}\s,*]+from\s*)?["']\.\/([^"']+\.js)["']/g)) {
    queue.push(join(dirname(name), m[1]));
  }
}
const start = rows.filter((r) => linked.has(r.name));
console.log(`${"loaded at start".padEnd(44)}${kb(sum(start, "raw"))}${kb(sum(start, "gzip"))}${kb(sum(start, "brotli"))}`);

const startText = start.map((r) => r.body.toString()).join("\n");
for (const [lib, mark] of [
  ["leaflet", /L\.version|leaflet-container/],
  ["maplibre-gl", /maplibregl|maplibre-gl/],
]) {
  const where = rows.filter((r) => r.name.endsWith(".js") && mark.test(r.body.toString())).map((r) => r.name);
  const state = mark.test(startText) ? "IN THE START BUNDLE" : where.length ? `in ${where.join(", ")} (loaded on demand)` : "not in the build";
  console.log(`${lib}: ${state}`);
}

if (temporary) rmSync(temporary, { recursive: true, force: true });
