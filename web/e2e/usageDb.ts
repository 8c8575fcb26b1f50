// A usage.db for browser flows: the service program creates it with its own
// schema, then the rows a flow needs go in through sqlite3, as the service's
// flushes and monitors would have written them.
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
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
