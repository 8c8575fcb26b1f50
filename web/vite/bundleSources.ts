// Lists where every piece of the built pages came from, so that packaging can
// check the copyright file names each work: the file of every module in a
// chunk, the source file of every emitted asset, every file copied from the
// public folder, and for a module the build makes from a data file
// (dataModules.ts) that file. A module with no file of its own is listed by
// its id. Written only when a list file is named.
import { readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import type { Plugin } from "vite";

// The data file a generated module came from, in its module meta.
export interface SourceMeta {
  broltSource?: string;
}

export function bundleSources(listFile: string | undefined): Plugin {
  let root = process.cwd();
  let publicDir = "";
  return {
    name: "brolt-bundle-sources",
    apply: "build",
    configResolved(config) {
      root = config.root;
      publicDir = config.publicDir;
    },
    generateBundle(_options, bundle) {
      if (!listFile) return;
      const sources = new Set<string>();
      if (publicDir)
        for (const entry of readdirSync(publicDir, { recursive: true, withFileTypes: true }))
          if (entry.isFile()) sources.add(path.join(entry.parentPath, entry.name));
      for (const item of Object.values(bundle)) {
        if (item.type === "asset") {
          for (const name of item.originalFileNames) sources.add(path.resolve(root, name));
          continue;
        }
        for (const id of Object.keys(item.modules)) {
          const meta = this.getModuleInfo(id)?.meta as SourceMeta | undefined;
          if (meta?.broltSource) sources.add(path.resolve(meta.broltSource));
          else sources.add(moduleSource(id));
        }
      }
      writeFileSync(listFile, JSON.stringify([...sources].sort(), null, 1) + "\n");
    },
  };
}

// A module's file without the bundler's marks (a leading NUL for a module it
// made, a query for a variant of a file); an id that is no path stays as it is.
export function moduleSource(id: string): string {
  const plain = id.replace(/^\0/, "");
  const file = plain.replace(/\?.*$/, "");
  return path.isAbsolute(file) ? file : plain;
}
