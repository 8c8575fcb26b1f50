// The program of a tester who has agreed to the beta, with a two-line
// service log. Tests add or replace commands; gives the table the bridge
// answers from.
import { installFakeBridge, type CommandHandler } from "./fakeBridge";

export function installBetaTesterProgram(more: Record<string, CommandHandler> = {}): Record<string, CommandHandler> {
  return installFakeBridge({
    commands: {
      get_beta_consent_status: () => "2026-01-01T00:00:00.000Z",
      read_service_log_tail: () => "[2026-01-02 03:04:05] one\n[2026-01-02 03:04:06] two\n",
      ...more,
    },
  }).commands;
}
