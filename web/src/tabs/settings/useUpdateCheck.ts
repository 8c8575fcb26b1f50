// The update check and the staging of a verified update.
import { useState } from "react";
import { checkForAppUpdates, stageVerifiedUpdate } from "../../bridge/program";
import type { UpdateInfo } from "../../bridge/records";
import { failureText, updateCheckMessage, type Message } from "./settingsModel";

export function useUpdateCheck(version: string | null) {
  const [updateMessage, setUpdateMessage] = useState<Message | null>(null);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const [staging, setStaging] = useState(false);

  const checkUpdates = async () => {
    setChecking(true);
    setUpdateMessage(null);
    try {
      const info = await checkForAppUpdates();
      setUpdate(info);
      setUpdateMessage(updateCheckMessage(info, version));
    } catch (e) {
      setUpdateMessage({ text: failureText(e), kind: "error" });
    } finally {
      setChecking(false);
    }
  };

  const applyUpdate = async () => {
    setStaging(true);
    setUpdateMessage(null);
    try {
      // On success the program ends to let the installer run.
      await stageVerifiedUpdate();
    } catch (e) {
      setUpdateMessage({ text: failureText(e), kind: "error" });
      setStaging(false);
    }
  };

  return { updateMessage, update, checking, staging, checkUpdates, applyUpdate };
}

export type UpdateCheck = ReturnType<typeof useUpdateCheck>;
