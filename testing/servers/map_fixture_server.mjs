// The map's outside hosts on loopback, for page tests: the dark style
// document, the vector tile service (TileJSON at /planet, empty tiles,
// glyphs), the style's sprite and satellite imagery tiles (256-pixel PNGs of
// one colour). Every request is recorded.
//
//   const maps = await startMapFixtureServer();
//   ... point the pages' mapTilesUrl, darkStyleUrl, darkSpriteUrl and
//   satelliteTilesUrl at maps.settings ...
//   maps.requests.filter((p) => p.startsWith("/ArcGIS/"));
//   await maps.close();
import http from "node:http";
import zlib from "node:zlib";

// A dark style with the layer ids the page rewrites, on the openmaptiles source.
function darkStyle(base) {
  const symbol = (id, extra = {}) => ({
    id,
    type: "symbol",
    source: "openmaptiles",
    "source-layer": "place",
    layout: { "text-field": "{name}", "text-font": ["Metropolis Regular"] },
    paint: { "text-color": "#fff", "text-halo-color": "#000", "text-halo-width": 1 },
    ...extra,
  });
  const line = (id, layer) => ({ id, type: "line", source: "openmaptiles", "source-layer": layer, paint: { "line-color": "#555" } });
  return {
    version: 8,
    name: "Dark fixture",
    sources: { openmaptiles: { type: "vector", url: "https://elsewhere.invalid/tiles.json" } },
    glyphs: "https://elsewhere.invalid/fonts/{fontstack}/{range}.pbf",
    sprite: "https://elsewhere.invalid/sprite",
    layers: [
      { id: "background", type: "background", paint: { "background-color": "#000" } },
      { id: "water", type: "fill", source: "openmaptiles", "source-layer": "water", paint: { "fill-color": "#111" } },
      line("waterway_river", "waterway"),
      line("boundary_country", "boundary"),
      line("highway_motorway", "transportation"),
      symbol("place_country_major"),
      symbol("place_city_large"),
      symbol("place_city"),
      symbol("place_town"),
      symbol("place_village"),
    ],
    metadata: { fixture: base },
  };
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

/** A PNG of one colour, `size` pixels square. */
export function solidPng(size, [r, g, b]) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  const row = Buffer.alloc(1 + size * 3);
  for (let x = 0; x < size; x++) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: size }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

export async function startMapFixtureServer() {
  /** @type {string[]} */
  const requests = [];
  const satellite = solidPng(256, [34, 86, 52]);
  const spritePng = solidPng(1, [0, 0, 0]);
  let url = "";
  const server = http.createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://x").pathname;
    requests.push(path);
    const send = (status, type, body) => {
      res.writeHead(status, { "Content-Type": type, "Access-Control-Allow-Origin": "*", "Cache-Control": "no-store" });
      res.end(body);
    };
    if (path === "/styles/dark-matter.json") return send(200, "application/json", JSON.stringify(darkStyle(url)));
    if (path === "/planet")
      return send(
        200,
        "application/json",
        JSON.stringify({
          tilejson: "3.0.0",
          tiles: [`${url}/planet/{z}/{x}/{y}.pbf`],
          minzoom: 0,
          maxzoom: 14,
          vector_layers: ["water", "waterway", "boundary", "transportation", "place"].map((id) => ({ id, fields: {} })),
        }),
      );
    // An empty tile and an empty glyph range are valid protobufs of no features.
    if (path.startsWith("/planet/") || path.startsWith("/fonts/")) return send(200, "application/x-protobuf", Buffer.alloc(0));
    if (/^\/sprite(@2x)?\.json$/.test(path)) return send(200, "application/json", "{}");
    if (/^\/sprite(@2x)?\.png$/.test(path)) return send(200, "image/png", spritePng);
    if (path.startsWith("/ArcGIS/rest/services/World_Imagery/MapServer/tile/")) return send(200, "image/png", satellite);
    return send(404, "text/plain", "no fixture");
  });
  server.keepAliveTimeout = 65_000; // never drop a connection a client is about to reuse
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    requests,
    /** The program's environment that points the pages' map hosts here. */
    env: {
      BROLT_MAP_TILES_URL: url,
      BROLT_MAP_DARK_STYLE_URL: `${url}/styles/dark-matter.json`,
      BROLT_MAP_DARK_SPRITE_URL: `${url}/sprite`,
      BROLT_MAP_SATELLITE_URL: url,
    },
    close() {
      return new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      });
    },
  };
}
