// The create and join forms of the household tab. A join link opened from
// outside fills the join form.
import { useEffect, useState, type FormEvent } from "react";
import {
  createHousehold,
  errorText,
  joinHousehold,
  normalizeCode,
  type HouseholdDeps,
  type HouseholdSync,
} from "../../household/household";
import { onJoinCode, takeJoinCode } from "../../household/joinLink";
import { inPageLanguage } from "../../backend/unreachable";
import type { Foreign } from "../../format";
import { useLang } from "../../i18n/useLang";
import type { SignedInUser } from "../../shell/services";
import type { Client } from "./useHouseholdData";

interface FormOptions {
  client: Client | null;
  deps: HouseholdDeps;
  uploads: HouseholdSync;
  reload: () => Promise<void>;
  setBusy: (busy: boolean) => void;
}

export function useCreateForm({
  client,
  user,
  deps,
  uploads,
  reload,
  setBusy,
}: FormOptions & { user: SignedInUser | null }) {
  const { isArabic } = useLang();
  const [open, setOpen] = useState(false);
  const [name, setName] = useState("");

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!client || !user || !name.trim()) return;
    setBusy(true);
    try {
      await createHousehold(client, user.id, name, deps);
      setOpen(false);
      setName("");
      await reload();
      void uploads.run(true);
    } catch (err) {
      window.alert(inPageLanguage(errorText(err, "Failed to create household"), isArabic));
    } finally {
      setBusy(false);
    }
  };

  return { open, setOpen, name, setName, submit };
}

export function useJoinForm({ client, deps, uploads, reload, setBusy }: FormOptions) {
  const [open, setOpen] = useState(false);
  const [code, setCode] = useState("");
  const [consent, setConsent] = useState(false);
  const [error, setError] = useState<Foreign | null>(null);

  // Also when the link came while another tab was shown: the frame holds its
  // code until this tab takes it.
  useEffect(() => {
    const take = () => {
      const code = takeJoinCode();
      if (code === null) return;
      setCode(normalizeCode(code));
      setError(null);
      setOpen(true);
    };
    take();
    return onJoinCode(take);
  }, []);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!client || !code.trim() || !consent) return;
    setBusy(true);
    setError(null);
    const failure = await joinHousehold(client, code, deps);
    if (failure !== null) {
      setError(failure);
    } else {
      setOpen(false);
      setCode("");
      setConsent(false);
      await reload();
      void uploads.run(true);
    }
    setBusy(false);
  };

  const openForm = () => {
    setError(null);
    setOpen(true);
  };

  return { open, setOpen, openForm, code, setCode, consent, setConsent, error, submit };
}
