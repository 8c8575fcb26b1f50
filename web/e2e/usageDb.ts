// A usage.db for browser flows: the service program creates it with its own
// schema, then the rows a flow needs go in through sqlite3, as the service's
// flushes and monitors would have written them.
import { execFileSync } from "node:child_process";
import { closeSync, existsSync, openSync, readSync, writeSync } from "node:fs";
import { dirname, join } from "node:path";
import { harnessBinary } from "./harness";

export interface UsageRow {
  process: string;
  sent: number;
  received: number;
  at: number; // Unix seconds
}

export interface PingRow {
  ping: number;
  jitter: number;
  at: number;
}

export interface SpeedRow {
  download: number;
  upload: number;
  ping: number;
  jitter: number;
  status?: string;
  at: number;
}

export interface UsageDbContent {
  usage?: UsageRow[];
  pings?: PingRow[];
  speeds?: SpeedRow[];
}

const quote = (s: string) => `'${s.replace(/'/g, "''")}'`;

export function writeUsageDb(dataDir: string, content: UsageDbContent): string {
  const service = join(dirname(harnessBinary()), "brolt-service");
  if (!existsSync(service)) throw new Error(`brolt-service not found beside the harness at ${service}`);
  // Any one-shot verb opens the database, which lays down the schema.
  execFileSync(service, ["prune-retention"], {
    env: { PATH: process.env.PATH, BROLT_DATA_DIR: dataDir, ASAN_OPTIONS: "detect_leaks=0" },
    stdio: "ignore",
  });
  const db = join(dataDir, "usage.db");
  const sql = ["BEGIN;"];
  for (const r of content.usage ?? []) {
    sql.push(
      `INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES (${quote(r.process)}, ${r.sent}, ${r.received}, ${r.at});`,
    );
  }
  for (const p of content.pings ?? []) {
    sql.push(`INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at) VALUES (${p.ping}, ${p.jitter}, ${p.at});`);
  }
  for (const s of content.speeds ?? []) {
    sql.push(
      `INSERT INTO speed_test_results (download_mbps, upload_mbps, ping_ms, jitter_ms, throttle_status, recorded_at) VALUES (${s.download}, ${s.upload}, ${s.ping}, ${s.jitter}, ${quote(s.status ?? "none")}, ${s.at});`,
    );
  }
  sql.push("COMMIT;");
  execFileSync("sqlite3", [db], { input: sql.join("\n") });
  return db;
}

// Overwrites a table's root page but its type byte, on a file nothing holds
// open: the header and the schema stay whole, every read of the table fails
// as damaged. `interior`: the root must be an interior table page.
export function damageTable(db: string, table: string, interior = false) {
  const [pageSize, root] = execFileSync("sqlite3", [
    db,
    `PRAGMA wal_checkpoint(TRUNCATE); PRAGMA page_size; SELECT rootpage FROM sqlite_master WHERE name = '${table}';`,
  ])
    .toString()
    .trim()
    .split("\n")
    .slice(-2)
    .map(Number);
  const fd = openSync(db, "r+");
  try {
    const type = Buffer.alloc(1);
    readSync(fd, type, 0, 1, (root - 1) * pageSize);
    if (interior && type[0] !== 0x05)
      throw new Error(`the root must be an interior table page, not of type ${type[0]}`);
    writeSync(fd, Buffer.alloc(pageSize - 1, 0xab), 0, pageSize - 1, (root - 1) * pageSize + 1);
  } finally {
    closeSync(fd);
  }
}
