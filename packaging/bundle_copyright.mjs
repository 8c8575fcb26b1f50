// Writes the package's copyright file and the licence texts of the npm
// packages built into the desktop program: the installed packages that
// web/package.json's "dependencies" need, followed the way Node resolves them.
//
//   node bundle_copyright.mjs <web folder> <own copyright part> <notes.json> <copyright out> <licences folder out> <doc path>
//
// A package whose metadata names no licence needs an entry in the notes file,
// with where its licence comes from; the build fails otherwise.
import fs from "node:fs";
import path from "node:path";

const [webDir, ownPart, notesFile, copyrightOut, licencesOut, docPath] = process.argv.slice(2);
if (!docPath) {
  console.error("usage: bundle_copyright.mjs <web> <own part> <notes.json> <copyright> <licences folder> <doc path>");
  process.exit(2);
}
const notes = JSON.parse(fs.readFileSync(notesFile, "utf8"));
const readJson = (file) => JSON.parse(fs.readFileSync(file, "utf8"));

// Node's lookup: node_modules of the asking package, then of each folder above it.
function resolve(fromDir, name) {
  for (let dir = fromDir; ; ) {
    const candidate = path.join(dir, "node_modules", name);
    if (fs.existsSync(path.join(candidate, "package.json"))) return candidate;
    if (dir === webDir) return null;
    dir = path.dirname(dir);
    if (path.basename(dir) === "node_modules") dir = path.dirname(dir);
    else if (path.basename(path.dirname(dir)) === "node_modules" && path.basename(dir).startsWith("@"))
      dir = path.dirname(path.dirname(dir));
  }
}

const found = new Map(); // folder -> package.json
const queue = [[webDir, Object.keys(readJson(path.join(webDir, "package.json")).dependencies ?? {})]];
while (queue.length) {
  const [from, names] = queue.shift();
  for (const name of names) {
    const dir = resolve(from, name);
    if (!dir) {
      // An optional dependency for another platform is simply not installed.
      continue;
    }
    if (found.has(dir)) continue;
    const meta = readJson(path.join(dir, "package.json"));
    // Type declarations only: nothing of theirs reaches the bundle.
    if (meta.name.startsWith("@types/")) continue;
    found.set(dir, meta);
    queue.push([dir, Object.keys({ ...meta.dependencies, ...meta.optionalDependencies })]);
  }
}
for (const name of Object.keys(readJson(path.join(webDir, "package.json")).dependencies ?? {}))
  if (![...found.values()].some((m) => m.name === name)) {
    console.error(`bundle_copyright: ${name} is not installed in ${webDir}/node_modules (run npm ci)`);
    process.exit(1);
  }

// SPDX expressions in the copyright format's words.
function licenceName(meta) {
  let spdx = meta.license;
  if (spdx && typeof spdx === "object") spdx = spdx.type;
  if (!spdx && Array.isArray(meta.licenses)) spdx = meta.licenses.map((l) => l.type ?? l).join(" OR ");
  if (!spdx || /^(UNLICENSED|SEE LICENSE)/i.test(spdx)) return null;
  return spdx
    .replace(/[()]/g, "")
    .replace(/\s+OR\s+/g, " or ")
    .replace(/\s+AND\s+/g, " and ")
    .trim();
}

const licenceFile = (dir) =>
  fs
    .readdirSync(dir)
    .filter((f) => /^(licen[cs]e|copying)/i.test(f) && fs.statSync(path.join(dir, f)).isFile())
    .sort();

// A "License" section of the README, for packages that ship no licence file.
function readmeLicence(dir) {
  const readme = fs.readdirSync(dir).find((f) => /^readme(\.md|\.markdown|\.txt)?$/i.test(f));
  if (!readme) return null;
  const text = fs.readFileSync(path.join(dir, readme), "utf8");
  const m = text.match(/^#+\s*(?:MIT\s+)?Licen[cs]e\b[^\n]*\n([\s\S]*?)(?=^#|(?![\s\S]))/im);
  return m && m[1].trim() ? m[0].trim() : null;
}

const copyrightLines = (text) => [
  ...new Set(
    text
      .split("\n")
      .map((l) => l.trim())
      .filter((l) => /^(copyright\b|\(c\)|©)/i.test(l) && !/notice|holders? and contributors "as is"/i.test(l))
      .map((l) => l.replace(/^copyright\s*(\(c\)|©)?\s*/i, "").trim())
      .filter(Boolean),
  ),
];

const author = (meta) => (typeof meta.author === "string" ? meta.author : meta.author?.name);
const fileName = (name) => name.replace(/^@/, "").replace(/\//g, "_") + ".txt";

fs.rmSync(licencesOut, { recursive: true, force: true });
fs.mkdirSync(licencesOut, { recursive: true });

const entries = [...found.entries()]
  .map(([dir, meta]) => ({ dir, meta, rel: path.relative(path.dirname(webDir), dir) }))
  .sort((a, b) => a.rel.localeCompare(b.rel));
const usedNames = new Set();
const licenceSet = new Set();
const paragraphs = [];
const problems = [];
for (const { dir, meta, rel } of entries) {
  const note = notes[meta.name];
  const licence = note?.license ?? licenceName(meta);
  if (!licence) {
    problems.push(`${meta.name}@${meta.version} (${rel}) names no licence; add it to ${notesFile}`);
    continue;
  }
  let text = licenceFile(dir)
    .map((f) => fs.readFileSync(path.join(dir, f), "utf8").trim())
    .join("\n\n");
  if (!text) text = readmeLicence(dir) ?? "";
  if (note) text = [note.why, note.text].filter(Boolean).join("\n\n");
  if (!text) {
    problems.push(`${meta.name}@${meta.version} (${rel}) ships no licence text; add it to ${notesFile}`);
    continue;
  }
  let holders = note?.copyright ? [note.copyright] : copyrightLines(text);
  if (!holders.length) holders = [author(meta) ?? `the authors of ${meta.name}`];
  let file = fileName(meta.name);
  if (usedNames.has(file)) file = fileName(`${meta.name}-${meta.version}`);
  usedNames.add(file);
  fs.writeFileSync(path.join(licencesOut, file), `${meta.name} ${meta.version}\n\n${text}\n`);
  for (const part of licence.split(/ or | and /)) licenceSet.add(part);
  paragraphs.push(
    [
      `Files: ${rel}/*`,
      `Copyright: ${holders.join("\n ")}`,
      `License: ${licence}`,
      `Comment: ${meta.name} ${meta.version}, built into the desktop program; licence text in ${docPath}/${file}`,
    ].join("\n"),
  );
}
if (problems.length) {
  for (const p of problems) console.error(`bundle_copyright: ${p}`);
  process.exit(1);
}

const licences = [...licenceSet].sort();
const licenceParagraphs = licences.map(
  (l) => `License: ${l}\n The full text, with each package's own copyright notice, is in the file\n ${docPath}/<package>.txt named in that package's Comment field.`,
);

const own = fs.readFileSync(ownPart, "utf8").trimEnd();
fs.writeFileSync(copyrightOut, [own, ...paragraphs, ...licenceParagraphs].join("\n\n") + "\n");
console.log(`bundle_copyright: ${entries.length} packages, licences: ${licences.join(", ")}`);
