// Finds text that right-to-left layout would reorder: English, a unit, an
// address whose punctuation or figures sit at its ends, set in right-to-left
// flow without being isolated. Text inside first-strong isolates
// (U+2068 … U+2069) counts as isolated.
const LATIN = /[A-Za-z]/;
const ARABIC = /[\u0600-\u06FF]/;
const STRONG = /[A-Za-z\u0600-\u06FF]/;

function firstStrongIsLatin(text: string): boolean {
  const m = STRONG.exec(text);
  return !!m && LATIN.test(m[0]);
}

function withoutIsolates(text: string): string {
  return text.replace(/\u2068[^\u2069]*\u2069/g, "");
}

// Whether a text that starts with a Latin letter's run could be laid out in
// the wrong order when the flow around it runs right to left. Between Latin
// letters, digits and punctuation follow the letters; what stands before the
// first letter (other than digits touching it) or after the last letter or
// digit takes the right-to-left direction of the flow: "57 Mbps" shows as
// "Mbps 57", "samples..." as "...samples".
export function atRisk(text: string): boolean {
  const t = withoutIsolates(text).trim();
  // Figures alone: a date with its time, "2026-03-07 09:05", shows time first.
  if (!STRONG.test(t)) return /\d[^\d\s]*\s+[^\d\s]*\d/.test(t);
  if (ARABIC.test(t) || !firstStrongIsLatin(t)) return false;
  const prefix = t.slice(0, t.search(LATIN));
  if (/[^0-9]/.test(prefix)) return true;
  return /[^A-Za-z0-9\u00C0-\u024F%]$/.test(t);
}

function isolatedWithin(el: Element | null, root: Element): boolean {
  for (let e = el; e && e !== root.parentElement; e = e.parentElement) {
    if (e.tagName === "BDI" || e.tagName === "CODE" || e.tagName === "PRE") return true;
    const dir = e.getAttribute("dir");
    if (dir === "ltr" || dir === "auto") return true;
    if (dir === "rtl") return false;
    if (e.classList.contains("ltr-run")) return true;
    // Drawn pictures and screen-reader-only text are not laid out as lines.
    if (e.tagName === "svg" || e.tagName === "SVG" || e.tagName === "STYLE" || e.tagName === "SCRIPT") return true;
  }
  return false;
}

function forcedLtr(el: Element | null, root: Element): boolean {
  for (let e = el; e && e !== root.parentElement; e = e.parentElement) {
    const dir = e.getAttribute("dir");
    if (dir === "ltr" || e.classList.contains("ltr-run")) return true;
    if (dir === "rtl" || dir === "auto" || e.tagName === "BDI") return false;
  }
  return false;
}

export interface BidiFinding {
  text: string;
  where: string;
}

function describe(el: Element | null): string {
  const parts: string[] = [];
  for (let e = el; e && parts.length < 3; e = e.parentElement) {
    const id = e.getAttribute("data-testid");
    const cls = e.getAttribute("class")?.split(" ")[0];
    parts.push(`${e.tagName.toLowerCase()}${id ? `[${id}]` : cls ? `.${cls}` : ""}`);
  }
  return parts.join(" < ");
}

// Every text run under `root` that right-to-left flow would reorder. The
// text of an element's direct text nodes is taken together, as the browser
// orders them together; placeholders of text boxes are checked too.
export function bidiFindings(root: Element): BidiFinding[] {
  const found: BidiFinding[] = [];
  const walk = (el: Element) => {
    let own = "";
    for (const n of Array.from(el.childNodes)) {
      if (n.nodeType === 3) own += n.textContent ?? "";
      else if (n.nodeType === 1) {
        const child = n as Element;
        // An inline child that is itself isolated splits the run.
        own += child.tagName === "BDI" || child.hasAttribute("dir") ? " " : "";
        walk(child);
      }
    }
    if (atRisk(own) && !isolatedWithin(el, root)) found.push({ text: own.trim(), where: describe(el) });
    // Arabic held in a left-to-right run is ordered by English rules: "12 MB من 40 MB".
    if (ARABIC.test(own) && /[A-Za-z0-9]/.test(own) && forcedLtr(el, root))
      found.push({ text: own.trim(), where: `${describe(el)} (Arabic in a left-to-right run)` });
    const placeholder = el.getAttribute("placeholder");
    if (placeholder && atRisk(placeholder) && !isolatedWithin(el, root))
      found.push({ text: placeholder, where: `${describe(el)} (placeholder)` });
  };
  walk(root);
  return found;
}

// English set alone in right-to-left flow and not kept apart from it: an
// element's own text with Latin letters (outside isolates) and no Arabic,
// under no isolating element. Stricter than bidiFindings, which passes
// English the flow happens to order right ("Deficit ~4 GB"): kept apart, it
// stays right whatever stands beside it.
export function unisolatedEnglish(root: Element): BidiFinding[] {
  const found: BidiFinding[] = [];
  const walk = (el: Element) => {
    let own = "";
    for (const n of Array.from(el.childNodes)) {
      if (n.nodeType === 3) own += n.textContent ?? "";
      else if (n.nodeType === 1) walk(n as Element);
    }
    const bare = withoutIsolates(own);
    if (LATIN.test(bare) && !ARABIC.test(bare) && !isolatedWithin(el, root))
      found.push({ text: own.trim(), where: describe(el) });
  };
  walk(root);
  return found;
}
