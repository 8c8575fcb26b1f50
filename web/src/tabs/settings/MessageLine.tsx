// A result line under a group's title: a status, or an alert for a failure.
import type { Message } from "./settingsModel";

export function MessageLine({ message }: { message: Message | null }) {
  if (!message) return null;
  return (
    <p
      className={`settings-message settings-message-${message.kind}`}
      role={message.kind === "error" ? "alert" : "status"}
      dir="auto"
    >
      {message.text}
    </p>
  );
}
