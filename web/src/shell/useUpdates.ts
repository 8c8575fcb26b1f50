// The program's version, the recently-updated badge and the update check
// with its banners.
import { useCallback, useEffect, useState } from "react";
import type { UpdateInfo } from "../bridge/records";
import { checkForAppUpdates, getAppVersion, getTestModeStatus, stageVerifiedUpdate } from "../bridge/program";
import { KEYS, readStored, writeStored } from "../storage/storage";
import type { PageQuery } from "./windowIdentity";

export const UPDATE_CHECK_MS = 1_800_000;
export const FAST_UPDATE_CHECK_MS = 5_000;

export function useUpdates(query: PageQuery) {
  const [version, setVersion] = useState<string | null>(null);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [recentlyUpdated, setRecentlyUpdated] = useState(false);
  const [updateBannerDismissed, setUpdateBannerDismissed] = useState(false);
  const [recentBannerDismissed, setRecentBannerDismissed] = useState(false);
  const [staging, setStaging] = useState(false);

  const checkForUpdates = useCallback(async () => {
    try {
      const info = await checkForAppUpdates();
      if (info?.has_update) setUpdate(info);
    } catch (e) {
      console.warn("[AutoUpdater] Silent update check failed:", e);
    }
  }, []);

  useEffect(() => {
    let active = true;
    // Test mode is not part of this program; the answer is not used.
    getTestModeStatus().catch(() => {});
    getAppVersion().then(
      (v) => {
        if (!active || typeof v !== "string" || !v) return;
        setVersion(v);
        const lastSeen = readStored(KEYS.lastSeenVersion);
        if (lastSeen && lastSeen !== v && readStored(KEYS.dismissedUpdateBadge) !== v) setRecentlyUpdated(true);
        writeStored(KEYS.lastSeenVersion, v);
      },
      () => {},
    );
    // The update check, now and every 30 minutes (5 s when asked).
    void checkForUpdates();
    const updateTimer = setInterval(checkForUpdates, query.fastPoll ? FAST_UPDATE_CHECK_MS : UPDATE_CHECK_MS);
    (window as Window & { __broltRunAutoUpdate?: () => Promise<void> }).__broltRunAutoUpdate = checkForUpdates;
    return () => {
      active = false;
      clearInterval(updateTimer);
    };
  }, [query, checkForUpdates]);

  const applyUpdate = useCallback(async () => {
    setStaging(true);
    try {
      // On success the program exits to install the update.
      await stageVerifiedUpdate();
    } catch (e) {
      console.error("Failed to stage verified update:", e);
      setStaging(false);
    }
  }, []);

  return {
    version,
    update,
    recentlyUpdated,
    updateBannerDismissed,
    recentBannerDismissed,
    staging,
    checkForUpdates,
    applyUpdate,
    dismissUpdateBanner: () => setUpdateBannerDismissed(true),
    dismissRecentBanner: () => {
      setRecentBannerDismissed(true);
      if (version) writeStored(KEYS.dismissedUpdateBadge, version);
    },
  };
}
