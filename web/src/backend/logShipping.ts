// The diagnostics upload: the tail of the background service's log goes to
// the backend's private bucket under the tester's id. Only the object name
// is shown to the user.
import type { SupabaseClient } from "@supabase/supabase-js";
import { invoke } from "../bridge";

export const DIAGNOSTICS_BUCKET = "desktop-diagnostics";
export const LOG_TAIL_LINES = 1500;
const TESTER_KEY = "brolt_beta_tester_id";
const UPLOAD_AT_KEY = "brolt_last_log_upload_at";
export const UPLOAD_PATH_KEY = "brolt_last_log_upload_path";

export interface UploadResult {
  path: string;
  url: string;
  linesCount: number;
  uploadedAt: string;
}

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function store(key: string, value: string) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // The upload stands; only the note of it is lost.
  }
}

// The signed-in user's id, else this computer's tester id, made once.
export function testerId(userId: string | null): string {
  if (userId) return userId;
  const existing = stored(TESTER_KEY);
  if (existing) return existing;
  const fresh = crypto.randomUUID();
  store(TESTER_KEY, fresh);
  return fresh;
}

export function objectName(tester: string, at: Date): string {
  return `${tester}/${at.toISOString().replace(/[:.]/g, "-")}_service.log`;
}

// Pieces between line feeds: a trailing feed adds an empty last piece.
export function lineCount(text: string): number {
  return text.split("\n").length;
}

export async function uploadDiagnostics(
  client: SupabaseClient,
  userId: string | null,
  now: () => Date = () => new Date(),
): Promise<UploadResult> {
  const text = await invoke<string>("read_service_log_tail", { maxLines: LOG_TAIL_LINES });
  if (typeof text !== "string" || !text.trim()) {
    throw new Error("No service log content found on disk (service.log in Brolt's data folder is empty).");
  }
  const linesCount = lineCount(text);
  const at = now();
  const path = objectName(testerId(userId), at);
  const bucket = client.storage.from(DIAGNOSTICS_BUCKET);
  const { error } = await bucket.upload(path, text, {
    contentType: "text/plain",
    upsert: true,
  });
  if (error) {
    console.error("[LogShipping] Upload failed:", error);
    throw new Error(`Failed to upload diagnostics log: ${error.message}`);
  }
  const url = bucket.getPublicUrl(path).data?.publicUrl ?? "";
  const uploadedAt = at.toISOString();
  store(UPLOAD_AT_KEY, uploadedAt);
  store(UPLOAD_PATH_KEY, path);
  console.info(`[LogShipping] Successfully uploaded diagnostics to ${path} (${linesCount} lines)`);
  return { path, url, linesCount, uploadedAt };
}
