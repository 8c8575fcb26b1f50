// The background service's buttons and the uninstaller, with the message
// each leaves.
import { useState } from "react";
import {
  installBroltService,
  launchUninstaller,
  restartBroltService,
  startBroltService,
  stopBroltService,
} from "../../bridge/program";
import type { ServiceStatus } from "../../bridge/records";
import { failureText, type Message } from "./settingsModel";

export type ServiceAction = "start" | "stop" | "restart" | "install";

const SERVICE_ACTIONS: Record<ServiceAction, { command: () => Promise<ServiceStatus>; done: string; busy: string }> = {
  start: {
    command: startBroltService,
    done: "Brolt Background Service started successfully.",
    busy: "Starting...",
  },
  stop: { command: stopBroltService, done: "Brolt Background Service stopped (deactivated).", busy: "Stopping..." },
  restart: {
    command: restartBroltService,
    done: "Brolt Background Service restarted successfully.",
    busy: "Restarting...",
  },
  install: {
    command: installBroltService,
    done: "Brolt Background Service registered and started successfully.",
    busy: "Installing...",
  },
};

export function useServiceControl(setService: (status: ServiceStatus) => void) {
  const [serviceMessage, setServiceMessage] = useState<Message | null>(null);
  const [serviceBusy, setServiceBusy] = useState<ServiceAction | null>(null);
  const [confirmUninstall, setConfirmUninstall] = useState(false);

  const runServiceAction = async (action: ServiceAction) => {
    setServiceBusy(action);
    setServiceMessage(null);
    try {
      const status = await SERVICE_ACTIONS[action].command();
      if (status) setService(status);
      setServiceMessage({ text: SERVICE_ACTIONS[action].done, kind: "success" });
    } catch (e) {
      setServiceMessage({ text: failureText(e), kind: "error" });
    } finally {
      setServiceBusy(null);
    }
  };

  const uninstall = async () => {
    setConfirmUninstall(false);
    try {
      await launchUninstaller();
    } catch (e) {
      setServiceMessage({ text: failureText(e), kind: "error" });
    }
  };

  // The button's text while its action runs, else its own.
  const busyLabel = (action: ServiceAction, idle: string) =>
    serviceBusy === action ? SERVICE_ACTIONS[action].busy : idle;

  return {
    serviceMessage,
    serviceBusy,
    runServiceAction,
    busyLabel,
    confirmUninstall,
    setConfirmUninstall,
    uninstall,
  };
}

export type ServiceControl = ReturnType<typeof useServiceControl>;
