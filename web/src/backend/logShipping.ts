// The diagnostics upload: the tail of the background service's log goes to
// the backend's diagnostics bucket under the tester's id. Started from the
// settings tab; only once the testing agreement, which names the logs, is on
// record.
import type { SupabaseClient } from "@supabase/supabase-js";
import { getBetaConsentStatus, readServiceLogTail } from "../bridge/settings";
import { testerId } from "../beta/betaChecklist";
import { KEYS, writeStored } from "../storage/storage";
import { rawText } from "../text/bidi";
import { afterLead, failureText } from "./unreachable";

export const DIAGNOSTICS_BUCKET = "desktop-diagnostics";
export const LOG_TAIL_LINES = 1500;
// Names the file, not a path: the data folder differs between systems.
export const EMPTY_LOG = "No service log content found on disk (service.log in Brolt's data folder is empty).";
export const NO_CONSENT = "Diagnostics upload needs the testing agreement to be accepted first.";

export interface UploadResult {
  path: string;
  url: string;
  linesCount: number;
  uploadedAt: string;
}

// "<tester>/2026-01-02T03-04-05-678Z_service.log"
export function diagnosticsObjectName(tester: string, at: Date): string {
  return `${tester}/${at.toISOString().replace(/[:.]/g, "-")}_service.log`;
}

// Pieces between line feeds, so a final line feed adds one.
export function countLines(text: string): number {
  return text.split("\n").length;
}

type Client = Pick<SupabaseClient, "storage">;

export async function uploadDiagnosticsLog(
  client: Client,
  userId: string | null,
  now: () => Date = () => new Date(),
): Promise<UploadResult> {
  let consent: string | null;
  try {
    consent = await getBetaConsentStatus();
  } catch {
    consent = null;
  }
  if (!consent) throw new Error(NO_CONSENT);

  const text = await readServiceLogTail(LOG_TAIL_LINES);
  if (typeof text !== "string" || text.trim() === "") throw new Error(EMPTY_LOG);
  const linesCount = countLines(text);

  const at = now();
  const path = diagnosticsObjectName(testerId(userId), at);
  const bucket = client.storage.from(DIAGNOSTICS_BUCKET);
  const { error } = await bucket.upload(path, text, { contentType: "text/plain", upsert: true });
  if (error) {
    console.error("[LogShipping] Upload failed:", error);
    throw new Error(rawText(afterLead("Failed to upload diagnostics log", failureText(error))));
  }
  const url = bucket.getPublicUrl(path).data?.publicUrl ?? "";
  const uploadedAt = at.toISOString();
  // Without storage only the settings tab's note of the last upload is lost.
  writeStored(KEYS.lastLogUploadAt, uploadedAt);
  writeStored(KEYS.lastLogUploadPath, path);
  console.log(`[LogShipping] Successfully uploaded diagnostics to ${path} (${linesCount} lines)`);
  return { path, url, linesCount, uploadedAt };
}
