// Writes the package's copyright file and the licence texts of the works
// built into the desktop program's pages: the installed npm packages that
// web/package.json's "dependencies" need, followed the way Node resolves them,
// and everything else the bundler put in (the build's list of sources): the
// bundler's own helpers, and data files of Debian packages, named with their
// Debian copyright file.
//
//   node bundle_copyright.mjs <web folder> <own copyright part> <notes.json> <copyright out> <licences folder out> <doc path> [<bundle sources.json>]
//
// A package whose metadata names no licence, or a bundled file no Debian
// package owns, needs an entry in the notes file (by package name or by the
// file's path) with where its licence comes from; the build fails otherwise.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const [webArg, ownPart, notesFile, copyrightOut, licencesOut, docPath, sourcesFile] = process.argv.slice(2);
if (!docPath) {
  console.error(
    "usage: bundle_copyright.mjs <web> <own part> <notes.json> <copyright> <licences folder> <doc path> [<sources.json>]",
  );
  process.exit(2);
}
// Paths as the bundler saw them, links resolved.
const webDir = fs.realpathSync(webArg);
const notes = JSON.parse(fs.readFileSync(notesFile, "utf8"));
const readJson = (file) => JSON.parse(fs.readFileSync(file, "utf8"));

// Node's lookup: node_modules of the asking package, then of each folder above it.
function resolve(fromDir, name) {
  for (let dir = fromDir; ;) {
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

// The bundle's sources beyond our own files: npm packages outside the closure
// above (the bundler's helpers among them) join it; files from elsewhere are
// named through the Debian package that owns them, or a note.
const problems = [];
const systemFiles = new Map(); // Debian package or noted path -> bundled files
// Modules the build tools write into the bundle themselves, and whose code they are.
const toolModules = { "vite/preload-helper.js": "vite", "commonjsHelpers.js": "vite" };
const own = (source) =>
  source.startsWith("virtual:brolt/") ||
  (source.startsWith(webDir + path.sep) && !source.slice(webDir.length).includes(`${path.sep}node_modules${path.sep}`));
// The package folder a file of node_modules lies in: after the last node_modules, one name or @scope/name.
function packageDirOf(file) {
  const at = file.lastIndexOf(`${path.sep}node_modules${path.sep}`);
  if (at < 0) return null;
  const parts = file.slice(at + 14).split(path.sep);
  return path.join(file.slice(0, at + 13), ...parts.slice(0, parts[0].startsWith("@") ? 2 : 1));
}
function debianOwner(file) {
  try {
    const out = execFileSync("dpkg-query", ["--search", file], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "ignore"],
    });
    const m = out.match(/^([^\s:,]+)(?::[^\s:,]+)?(?:, [^:]+)?: \//m);
    return m ? m[1] : null;
  } catch {
    return null;
  }
}
const toolPackages = new Set(); // whose helper code the bundler added
const addFile = (key, file) => systemFiles.set(key, [...(systemFiles.get(key) ?? []), file]);
const sources = (sourcesFile ? readJson(sourcesFile) : []).map((s) => (fs.existsSync(s) ? fs.realpathSync(s) : s));
for (const source of sources) {
  if (own(source)) continue;
  let dir = null;
  if (source in toolModules) dir = resolve(webDir, toolModules[source]);
  else if (path.isAbsolute(source) && source.startsWith(webDir + path.sep)) dir = packageDirOf(source);
  if (dir && fs.existsSync(path.join(dir, "package.json"))) {
    if (!found.has(dir)) found.set(dir, readJson(path.join(dir, "package.json")));
    if (source in toolModules) toolPackages.add(dir);
  } else if (path.isAbsolute(source) && notes[source]) {
    addFile(source, source);
  } else if (path.isAbsolute(source) && debianOwner(source)) {
    addFile(`deb:${debianOwner(source)}`, source);
  } else {
    problems.push(
      `the pages bundle ${source}, which no npm package or Debian package accounts for; name it in ${notesFile}`,
    );
  }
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
const licenceBodies = new Map(); // licence -> the text its Debian packages give for it
const paragraphs = [];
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
      `Comment: ${meta.name} ${meta.version}${toolPackages.has(dir) ? " (the helper code its bundler adds)" : ""}, built into the desktop program; licence text in ${docPath}/${file}`,
    ].join("\n"),
  );
}

// A Debian copyright file in the machine-readable format: its paragraphs as
// fields, each value's continuation lines kept (without their first blank).
function deb822(text) {
  return text
    .split(/\n[ \t]*\n/)
    .map((paragraph) => {
      const fields = {};
      let key = null;
      for (const line of paragraph.split("\n")) {
        if (/^[ \t]/.test(line) && key) fields[key] += "\n" + line.slice(1);
        else if (/^[^\s:#][^:]*:/.test(line)) {
          key = line.slice(0, line.indexOf(":")).toLowerCase();
          fields[key] = line.slice(line.indexOf(":") + 1).trim();
        }
      }
      return fields;
    })
    .filter((f) => Object.keys(f).length);
}
const firstLine = (value) => value.split("\n")[0].trim();
const restLines = (value) => value.split("\n").slice(1);

// Each Debian package's files under its "Files: *" licence, with its copyright
// file and the common licence texts it refers to as the licence text.
for (const [key, files] of [...systemFiles.entries()].sort()) {
  const note = notes[key];
  let name, holders, licence, body, text, origin;
  if (note) {
    name = path.basename(key);
    holders = [note.copyright];
    licence = note.license;
    body = [];
    text = [note.why, note.text].filter(Boolean).join("\n\n");
    origin = `${key}`;
  } else {
    name = key.slice(4);
    const version = execFileSync("dpkg-query", ["--show", "--showformat=${Version}", name], { encoding: "utf8" });
    const copyrightFile = `/usr/share/doc/${name}/copyright`;
    const own = fs.existsSync(copyrightFile) ? fs.readFileSync(copyrightFile, "utf8") : "";
    const fields = deb822(own);
    const all = fields.find((f) => f.files && f.files.split(/\s+/).includes("*"));
    if (!/^Format:/m.test(own) || !all?.copyright || !all?.license) {
      problems.push(`${copyrightFile} is not in the machine-readable format; name ${files.join(", ")} in ${notesFile}`);
      continue;
    }
    holders = all.copyright
      .split("\n")
      .map((l) => l.trim())
      .filter(Boolean);
    licence = firstLine(all.license);
    body = restLines(all.license);
    if (!body.join("").trim())
      body = restLines(fields.find((f) => !f.files && f.license && firstLine(f.license) === licence)?.license ?? "");
    const common = [...new Set(own.match(/\/usr\/share\/common-licenses\/[\w.+-]+/g) ?? [])].filter((f) =>
      fs.existsSync(f),
    );
    text = [own.trim(), ...common.map((f) => `${f}:\n\n${fs.readFileSync(f, "utf8").trim()}`)].join("\n\n");
    origin = `Debian's ${name} ${version}`;
  }
  let file = fileName(name);
  if (usedNames.has(file)) file = fileName(`${name}-debian`);
  usedNames.add(file);
  fs.writeFileSync(path.join(licencesOut, file), `${origin}\n\n${text}\n`);
  licenceSet.add(licence);
  if (body.join("").trim()) licenceBodies.set(licence, body);
  paragraphs.push(
    [
      `Files: ${files.map((f) => f.replace(/^\//, "")).join(" ")}`,
      `Copyright: ${holders.join("\n ")}`,
      `License: ${licence}`,
      `Comment: from ${origin}, built into the desktop program's pages; licence text in ${docPath}/${file}`,
    ].join("\n"),
  );
}

if (problems.length) {
  for (const p of problems) console.error(`bundle_copyright: ${p}`);
  process.exit(1);
}

const licences = [...licenceSet].sort();
const licenceParagraphs = licences.map((l) =>
  [
    `License: ${l}`,
    " The full text, with each work's own copyright notice, is in the file",
    ` ${docPath}/<name>.txt named in that work's Comment field.`,
    ...(licenceBodies.has(l) ? [" .", ...licenceBodies.get(l).map((line) => ` ${line}`)] : []),
  ].join("\n"),
);

const ownText = fs.readFileSync(ownPart, "utf8").trimEnd();
fs.writeFileSync(copyrightOut, [ownText, ...paragraphs, ...licenceParagraphs].join("\n\n") + "\n");
console.log(
  `bundle_copyright: ${entries.length} npm packages, ${systemFiles.size} other works, licences: ${licences.join(", ")}`,
);
