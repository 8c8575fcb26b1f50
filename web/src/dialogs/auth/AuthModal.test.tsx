import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { answer, startBackendStandIn } from "../../../../testing/servers/backend_stand_in.mjs";
import { SignIn } from "../../auth/signIn";
import { SignInProvider } from "../../auth/useAuth";
import { createBackendClient, PAGE_AUTH } from "../../backend/client";
import { UNREACHABLE } from "../../backend/unreachable";
import { resetI18n, setLang } from "../../i18n";
import { installFakeBridge, type FakeBridge } from "../../testing/fakeBridge";
import { AccountButton } from "./AccountButton";
import { AuthModal } from "./AuthModal";
import { KEYS } from "../../storage/storage";

// Round trips to the stand-in are slow on a loaded machine.
vi.setConfig({ testTimeout: 30_000 });

type Backend = Awaited<ReturnType<typeof startBackendStandIn>>;
let backend: Backend;
let bridge: FakeBridge;
let signIn: SignIn;
let stop: () => void;

beforeAll(async () => {
  backend = await startBackendStandIn();
});
afterAll(() => backend.close());
beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(KEYS.lang, "en");
  resetI18n();
  backend.requests.length = 0;
  bridge = installFakeBridge({
    commands: { set_user_id: () => null, save_trust_token: () => null, get_device_hardware_id_cmd: () => "ab12" },
  });
  signIn = new SignIn(
    createBackendClient(
      { backendUrl: backend.url, anonKey: backend.anonKey },
      { auth: { ...PAGE_AUTH, autoRefreshToken: false } },
    ),
  );
  stop = signIn.start();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => {
  stop();
  bridge.remove();
  vi.restoreAllMocks();
});

function dialog(onClose = vi.fn()) {
  const view = (open: boolean) => (
    <SignInProvider signIn={signIn}>
      <AuthModal open={open} onClose={onClose} />
    </SignInProvider>
  );
  const { rerender } = render(view(true));
  return Object.assign(onClose, { reopen: () => (rerender(view(false)), rerender(view(true))) });
}

const note = () => screen.queryByTestId("auth-note")?.textContent;
const sendButton = () => document.querySelector<HTMLButtonElement>('button[type="submit"]')!;
const submit = () => fireEvent.submit(document.querySelector("form")!);
const type = (selector: string, value: string) =>
  fireEvent.change(document.querySelector(selector)!, { target: { value } });

describe("sign-in dialog", () => {
  it("counts failed link requests and locks the form at the fourth, then counts down", async () => {
    for (let i = 0; i < 5; i++) {
      backend.queue("POST", "/auth/v1/otp", () => answer(429, { code: 429, msg: "email rate limit exceeded" }));
    }
    dialog();
    fireEvent.click(screen.getByText("Email link"));
    type('input[type="email"]', "a@example.test");
    for (let i = 1; i <= 3; i++) {
      submit();
      await vi.waitFor(() => expect(backend.requestsTo("/auth/v1/otp", "POST")).toHaveLength(i));
      await vi.waitFor(() => expect(note()).toBe("email rate limit exceeded"));
      await vi.waitFor(() => expect(sendButton().disabled).toBe(false));
    }
    submit();
    await vi.waitFor(() => expect(note()).toBe("Too many requests. Cooldown active for 30s."));
    const button = sendButton();
    expect(button.textContent).toMatch(/^Cooldown Active \(\d+s\)$/);
    expect(button.disabled).toBe(true);
    // Locked: nothing more is sent, and the seconds run down.
    submit();
    await new Promise((r) => setTimeout(r, 1100));
    expect(backend.requestsTo("/auth/v1/otp", "POST")).toHaveLength(4);
    expect(button.textContent).toMatch(/Cooldown Active \((29|28)s\)/);
  });

  it("a failed link request counts towards the password form's five", async () => {
    backend.queue("POST", "/auth/v1/otp", () => answer(500, { code: 500, msg: "" }));
    dialog();
    fireEvent.click(screen.getByText("Email link"));
    type('input[type="email"]', "b@example.test");
    submit();
    await vi.waitFor(() => expect(note()).toBeTruthy());
    fireEvent.click(screen.getByText("Password"));
    type('input[type="password"]', "nope");
    for (let i = 1; i <= 3; i++) {
      submit();
      await vi.waitFor(() => expect(backend.requestsTo("/auth/v1/token", "POST")).toHaveLength(i));
      await vi.waitFor(() => expect(note()).toBe("Invalid login credentials"));
    }
    submit();
    await vi.waitFor(() => expect(note()).toBe("Too many failed login attempts. Temporarily locked for 30 seconds."));
    expect(sendButton().textContent).toBe("Rate Limit Lockout (30s)");
    expect(sendButton().disabled).toBe(true);
  });

  it("opens clean each time; only the lock outlives a closing", async () => {
    for (let i = 0; i < 4; i++) {
      backend.queue("POST", "/auth/v1/otp", () => answer(429, { code: 429, msg: "email rate limit exceeded" }));
    }
    const { reopen } = dialog();
    fireEvent.click(screen.getByText("Continue with Google"));
    await vi.waitFor(() => expect(note()).toMatch(/^Opening your browser/));
    fireEvent.click(screen.getByText("Password"));
    type('input[type="email"]', "typed@example.test");
    fireEvent.click(screen.getByText(/Create one/));
    reopen();
    expect(note()).toBeUndefined();
    expect(screen.getByRole("tab", { selected: true }).textContent).toBe("Google / Discord");
    fireEvent.click(screen.getByText("Password"));
    expect(document.querySelector<HTMLInputElement>('input[type="email"]')!.value).toBe("");
    expect(screen.getByRole("heading", { name: "Sign in" })).toBeTruthy();

    fireEvent.click(screen.getByText("Email link"));
    type('input[type="email"]', "a@example.test");
    for (let i = 1; i <= 4; i++) {
      submit();
      await vi.waitFor(() => expect(backend.requestsTo("/auth/v1/otp", "POST")).toHaveLength(i));
      await vi.waitFor(() => expect(note()).toBeTruthy());
    }
    await vi.waitFor(() => expect(note()).toBe("Too many requests. Cooldown active for 30s."));
    reopen();
    fireEvent.click(screen.getByText("Email link"));
    expect(sendButton().textContent).toMatch(/^Cooldown Active \(\d+s\)$/);
    expect(sendButton().disabled).toBe(true);
  });

  it("refuses a weak new password before asking the backend, and sends a fair one", async () => {
    dialog();
    fireEvent.click(screen.getByText("Password"));
    fireEvent.click(screen.getByText(/Create one/));
    type('input[type="email"]', "new@example.test");
    type('input[type="password"]', "abcdefgh");
    expect(screen.getByTestId("password-strength").textContent).toContain("Weak");
    submit();
    expect(note()).toBe("Please use a stronger password (min 8 chars, numbers & mixed case).");
    expect(backend.requestsTo("/auth/v1/signup", "POST")).toHaveLength(0);

    type('input[type="password"]', "Abcdefgh");
    expect(screen.getByTestId("password-strength").textContent).toContain("Fair");
    submit();
    await vi.waitFor(() => expect(note()).toBe("Account created! Check your email to confirm."));
    const [signup] = backend.requestsTo("/auth/v1/signup", "POST");
    expect(signup.query.redirect_to).toBe("brolt://auth-callback");
  });

  it("closes itself when the user arrives", async () => {
    backend.addUser({ email: "c@example.test", password: "Pw-12345" });
    const onClose = dialog();
    fireEvent.click(screen.getByText("Password"));
    type('input[type="email"]', "c@example.test");
    type('input[type="password"]', "Pw-12345");
    submit();
    await vi.waitFor(() => expect(onClose).toHaveBeenCalled());
  });

  it("says in words when the backend cannot be reached, in the page's language", async () => {
    stop();
    // Nothing listens on the discard port.
    signIn = new SignIn(
      createBackendClient({ backendUrl: "http://127.0.0.1:9", anonKey: backend.anonKey }, { auth: PAGE_AUTH }),
    );
    stop = signIn.start();
    dialog();
    fireEvent.click(screen.getByText("Password"));
    type('input[type="email"]', "c@example.test");
    type('input[type="password"]', "Pw-12345");
    submit();
    await vi.waitFor(() => expect(note()).toBe(UNREACHABLE.en));
    act(() => setLang("ar"));
    expect(note()).toBe(UNREACHABLE.ar);
  });

  it("a provider opens its sign-in address in the system browser, coming back to the app", async () => {
    const opened: string[] = [];
    bridge.api.opener.openUrl = (url: string) => {
      opened.push(url);
      return Promise.resolve(null);
    };
    dialog();
    fireEvent.click(screen.getByText("Continue with Discord"));
    await vi.waitFor(() => expect(note()).toBe("Opening your browser to sign in. You'll be brought right back here."));
    const url = new URL(opened[0]);
    expect(url.origin + url.pathname).toBe(`${backend.url}/auth/v1/authorize`);
    expect(url.searchParams.get("provider")).toBe("discord");
    expect(url.searchParams.get("redirect_to")).toBe("brolt://auth-callback");
    expect(url.searchParams.get("code_challenge")).toBeTruthy();
  });
});

describe("account menu", () => {
  it("shows the user's initial and name, signs out, and closes on a press outside", async () => {
    backend.addUser({ email: "yasmin@example.test", password: "pw" });
    await signIn.signInWithPassword("yasmin@example.test", "pw");
    const user = { id: "u", email: "yasmin@example.test" };
    const onCloseMenu = vi.fn();
    const view = (menuOpen: boolean) => (
      <SignInProvider signIn={signIn}>
        <AccountButton
          user={user}
          menuOpen={menuOpen}
          onSignIn={vi.fn()}
          onAccountMenu={vi.fn()}
          onCloseMenu={onCloseMenu}
        />
      </SignInProvider>
    );
    const { rerender } = render(view(false));
    expect(screen.getByTestId("account-button").textContent).toBe("Yyasmin");
    rerender(view(true));
    expect(screen.getByTestId("account-menu").textContent).toContain("yasmin@example.test");
    fireEvent.mouseDown(screen.getByTestId("account-menu"));
    expect(onCloseMenu).not.toHaveBeenCalled();
    fireEvent.mouseDown(document.body);
    expect(onCloseMenu).toHaveBeenCalledTimes(1);

    await act(async () => fireEvent.click(screen.getByText("Sign out")));
    expect(signIn.snapshot().user).toBeNull();
    expect(bridge.callsOf("set_user_id").at(-1)).toEqual({ userId: null });
    await vi.waitFor(() => expect(backend.requestsTo("/auth/v1/logout", "POST")).toHaveLength(1));
  });
});
