// The shared pieces the frame runs on in the desktop program.
import { SignIn } from "../auth/signIn";
import { authSourceOf } from "../backend/auth";
import { backendClient } from "../backend/client";
import { fetchCloudSpeedTests, fetchIspAccountStatus } from "../backend/queries";
import { runBetaSync } from "../beta/betaChecklist";
import { lookupGeo } from "../geo/lookupGeo";
import { recognizeIsp, resolveQuotaPolicy } from "../isp/recognize";
import { householdSync } from "../household/household";
import type { ShellServices } from "./services";
import { signedOut } from "./services";

// Without a backend (no address or key in the settings) the frame runs
// signed out and reads nothing from it.
export function pageServices(): ShellServices {
  const client = backendClient();
  const signIn = new SignIn(client);
  const auth = client ? authSourceOf(signIn) : signedOut;
  return {
    recognizeIsp,
    resolveQuotaPolicy,
    lookupGeo,
    backend: client && {
      cloudSpeedTests: (userId) => fetchCloudSpeedTests(client, userId),
      ispAccountStatus: (userId) => fetchIspAccountStatus(client, userId),
    },
    backendClient: client ?? undefined,
    auth,
    signIn,
    householdUsageSync: client ? () => householdSync().run(false) : undefined,
    betaSync: () => runBetaSync(client, auth.current()?.id ?? null),
  };
}
