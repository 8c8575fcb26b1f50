// The diagnostics log upload and the note of the last one.
import type { SupabaseClient } from "@supabase/supabase-js";
import { useState } from "react";
import { uploadDiagnosticsLog } from "../../backend/logShipping";
import { KEYS, readStored } from "../../storage/storage";
import type { Foreign } from "../../text/bidi";

export function useLogUpload(client: SupabaseClient | undefined, userId: string | null) {
  const [lastUpload, setLastUpload] = useState<string | null>(() => readStored(KEYS.lastLogUploadPath));
  // The thrown message may carry the backend's words.
  const [uploadError, setUploadError] = useState<Foreign | null>(null);
  const [uploading, setUploading] = useState(false);

  const upload = async () => {
    if (!client || uploading) return;
    setUploading(true);
    setUploadError(null);
    try {
      const result = await uploadDiagnosticsLog(client, userId);
      setLastUpload(result.path);
    } catch (e) {
      const text = e instanceof Error ? e.message : "";
      setUploadError(text || "Failed to upload diagnostic logs");
    } finally {
      setUploading(false);
    }
  };

  return { lastUpload, uploadError, uploading, upload };
}

export type LogUpload = ReturnType<typeof useLogUpload>;
