// The size of the file behind a link, asked for before the download starts:
// it feeds the automatic connection count.
import { useRef, useState } from "react";
import { probeDownloadUrl } from "../../bridge/downloads";
import type { UrlProbeResult } from "../../bridge/records";

export function useUrlProbe() {
  const [probe, setProbe] = useState<UrlProbeResult | null>(null);
  const probedUrl = useRef("");
  // Bumped by every start, cancel and dismiss: a probe answer arriving after
  // one of them belongs to a URL already acted on and is dropped.
  const probeEpoch = useRef(0);

  const run = async (trimmed: string, blocked: boolean) => {
    if (!trimmed || trimmed === probedUrl.current || blocked) return;
    probedUrl.current = trimmed;
    const epoch = probeEpoch.current;
    try {
      const r = await probeDownloadUrl(trimmed);
      if (probedUrl.current === trimmed && probeEpoch.current === epoch) setProbe(r);
    } catch (e) {
      console.error("Failed to probe download URL:", e);
    }
  };

  const forget = () => {
    probeEpoch.current += 1;
    setProbe(null);
  };

  return { probe, run, forget };
}
