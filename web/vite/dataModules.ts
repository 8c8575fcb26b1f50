// Data the pages carry inside the bundle. Qt's page scheme cannot serve
// fetch() of our own files, so tables and boundary files become modules:
//   virtual:brolt/countries        ISO 3166-1 from Debian's iso-codes
//   virtual:brolt/egypt-districts  the district topology (null without a file)
//   virtual:brolt/egypt-admin2     the parent-unit topology (null without a file)
// The Egyptian boundary files are a deployment asset: their paths are build
// settings (BROLT_EGYPT_DISTRICTS_FILE, BROLT_EGYPT_ADMIN2_FILE).
import { readFileSync } from "node:fs";
import type { Plugin } from "vite";
import type { SourceMeta } from "./bundleSources";

export interface DataModuleFiles {
  isoCodesFile: string;
  egyptDistrictsFile?: string;
  egyptAdmin2File?: string;
}

// Not in the country table: territories the world map folds into others.
const EXCLUDED = new Set(["BV", "CC", "CX", "GF", "GI", "GP", "SJ", "TK", "TV", "YT"]);

// Short forms shown to users where the standard's name reads as a formal title.
const SHORT_NAMES: Record<string, string> = {
  VG: "British Virgin Islands",
  BN: "Brunei",
  CG: "Republic of the Congo",
  CD: "Democratic Republic of the Congo",
  FK: "Falkland Islands",
  GS: "South Georgia and South Sandwich Islands",
  PS: "Palestine",
  VA: "Vatican City",
  SX: "Sint Maarten",
  FM: "Micronesia",
  RU: "Russia",
  SH: "Saint Helena",
  MF: "Saint Martin",
  ST: "São Tomé and Príncipe",
  TR: "Turkey",
  VI: "U.S. Virgin Islands",
};

interface IsoEntry {
  alpha_2: string;
  alpha_3: string;
  numeric: string;
  name: string;
  common_name?: string;
}

// [numeric, alpha-2, alpha-3, name], in numeric order.
export function countryRows(isoCodesJson: string): [string, string, string, string][] {
  const entries = (JSON.parse(isoCodesJson)["3166-1"] as IsoEntry[]).filter((e) => !EXCLUDED.has(e.alpha_2));
  entries.sort((a, b) => a.numeric.localeCompare(b.numeric));
  return entries.map((e) => [e.numeric, e.alpha_2, e.alpha_3, SHORT_NAMES[e.alpha_2] ?? e.common_name ?? e.name]);
}

const PREFIX = "virtual:brolt/";

export function broltDataModules(files: DataModuleFiles): Plugin {
  const modules: Record<string, { file?: string; code: (file?: string) => string }> = {
    countries: {
      file: files.isoCodesFile,
      code: (f) => `export default ${JSON.stringify(countryRows(readFileSync(f!, "utf8")))};`,
    },
    "egypt-districts": { file: files.egyptDistrictsFile, code: topologyModule },
    "egypt-admin2": { file: files.egyptAdmin2File, code: topologyModule },
  };
  return {
    name: "brolt-data-modules",
    resolveId(id) {
      if (id.startsWith(PREFIX) && id.slice(PREFIX.length) in modules) return "\0" + id;
      return null;
    },
    load(id) {
      if (!id.startsWith("\0" + PREFIX)) return null;
      const m = modules[id.slice(PREFIX.length + 1)];
      if (!m.file) return m.code();
      this.addWatchFile(m.file);
      // The file it came from, for the list of the bundle's sources.
      const meta: SourceMeta = { broltSource: m.file };
      return { code: m.code(m.file), meta };
    },
  };
}

function topologyModule(file: string | undefined): string {
  if (!file) return "export default null;";
  const text = readFileSync(file, "utf8");
  JSON.parse(text); // a broken file fails the build, not the page
  // JSON.parse of a string literal loads faster than the same object as code.
  return `export default JSON.parse(${JSON.stringify(text)});`;
}
