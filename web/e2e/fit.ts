// What a user sees cut or crowded in a window: boxes whose content is wider
// than they are (cut, or reached only by a sideways scroll), boxes that cut
// their text at the bottom, words split over two lines, text outside the
// window, and text drawn over other text. A deliberate ellipsis counts as
// fitting when its element or an ancestor carries a title, the tooltip that
// shows the whole text.
import type { Page } from "playwright-core";

export interface FitOptions {
  // The part of the page a user is looking at (an open dialog), else the body.
  root?: string;
  // Elements left out with everything inside them (a map's tiles).
  skip?: string[];
  // Boxes whose content moves inside them by design (a map's panes): their
  // own size is not compared, the text in them still is.
  panning?: string[];
}

export async function fitProblems(page: Page, options: FitOptions = {}): Promise<string[]> {
  return page.evaluate(
    ({ root: rootSelector, skip, panning }) => {
      const root = rootSelector ? document.querySelector(rootSelector) : document.body;
      if (!root) return [`no ${rootSelector} on the page`];
      const skipped = ["svg", "canvas", "input", "textarea", "select", ...skip].join(",");
      const problems: string[] = [];
      const name = (el: Element) => {
        const id = el.getAttribute("data-testid") ?? el.id;
        const cls = typeof el.className === "string" ? el.className.trim().split(/\s+/).slice(0, 2).join(".") : "";
        const text = (el.textContent ?? "").replace(/\s+/g, " ").trim().slice(0, 40);
        return `<${el.tagName.toLowerCase()}${id ? `#${id}` : ""}${cls ? `.${cls}` : ""}> "${text}"`;
      };
      const shown = (el: Element) => {
        const r = el.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) return false;
        for (let e: Element | null = el; e; e = e.parentElement) {
          const s = getComputedStyle(e);
          if (s.visibility === "hidden" || s.opacity === "0") return false;
        }
        return true;
      };
      const clips = (s: CSSStyleDeclaration) => s.overflowX !== "visible" || s.overflowY !== "visible";
      // The visible part of an element's content: cut by its own box when it
      // clips, and by every clipping ancestor.
      const clipOf = (el: Element): DOMRect => {
        let box = new DOMRect(-1e6, -1e6, 2e6, 2e6);
        for (let e: Element | null = el; e; e = e.parentElement) {
          const style = getComputedStyle(e);
          if (!clips(style)) {
            // A fixed box (a dialog's backdrop) escapes the clipping above it.
            if (style.position === "fixed") break;
            continue;
          }
          const r = e.getBoundingClientRect();
          const x = Math.max(box.left, r.left + e.clientLeft);
          const y = Math.max(box.top, r.top + e.clientTop);
          const right = Math.min(box.right, r.left + e.clientLeft + e.clientWidth);
          const bottom = Math.min(box.bottom, r.top + e.clientTop + e.clientHeight);
          box = new DOMRect(x, y, Math.max(0, right - x), Math.max(0, bottom - y));
        }
        return box;
      };
      const ellipsed = (el: Element, s: CSSStyleDeclaration) =>
        (s.textOverflow === "ellipsis" || s.webkitLineClamp !== "none") && el.closest("[title]") !== null;

      const elements = [root, ...Array.from(root.querySelectorAll("*"))].filter(
        (el) => !el.closest(skipped) && shown(el),
      );
      for (const el of elements) {
        if (panning.some((p) => el.matches(p))) continue;
        const s = getComputedStyle(el);
        if (s.display === "inline" || s.display === "contents") continue;
        if (el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1 && !ellipsed(el, s)) {
          problems.push(`wider than its box (${el.scrollWidth} > ${el.clientWidth}): ${name(el)}`);
        }
        const cutsBelow = s.overflowY === "hidden" || s.overflowY === "clip";
        if (cutsBelow && el.clientHeight > 0 && el.scrollHeight > el.clientHeight + 1 && !ellipsed(el, s)) {
          problems.push(`cut at the bottom (${el.scrollHeight} > ${el.clientHeight}): ${name(el)}`);
        }
      }

      // Every run of text, as the lines it is drawn on, within what its
      // clipping ancestors let through.
      interface Run {
        el: Element;
        rects: DOMRect[];
      }
      const runs: Run[] = [];
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      const range = document.createRange();
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = node.textContent ?? "";
        const el = node.parentElement;
        if (!el || !text.trim() || el.closest(skipped) || !shown(el)) continue;
        const clip = clipOf(el);
        range.selectNodeContents(node);
        const rects: DOMRect[] = [];
        for (const r of Array.from(range.getClientRects())) {
          if (r.width < 1 || r.height < 1) continue;
          const x = Math.max(r.left, clip.left);
          const y = Math.max(r.top, clip.top);
          const w = Math.min(r.right, clip.right) - x;
          const h = Math.min(r.bottom, clip.bottom) - y;
          if (w <= 0.5 || h <= 0.5) continue;
          rects.push(new DOMRect(x, y, w, h));
          if (x < -0.5 || x + w > window.innerWidth + 0.5) problems.push(`text outside the window: ${name(el)}`);
        }
        if (rects.length) runs.push({ el, rects });
        // A word split over two lines ("Ke" / "y:"); long links and paths may wrap.
        for (const m of text.matchAll(/[^\s\-/]+/g)) {
          if (m[0].length > 24) continue;
          range.setStart(node, m.index!);
          range.setEnd(node, m.index! + m[0].length);
          const tops = new Set(
            Array.from(range.getClientRects())
              .filter((r) => r.width >= 1)
              .map((r) => Math.round(r.top)),
          );
          if (tops.size > 1) problems.push(`"${m[0]}" split over two lines: ${name(el)}`);
        }
      }
      for (let i = 0; i < runs.length; i++) {
        for (let j = i + 1; j < runs.length; j++) {
          const a = runs[i];
          const b = runs[j];
          if (a.el === b.el) continue;
          const hit = a.rects.some((p) =>
            b.rects.some(
              (q) =>
                Math.min(p.right, q.right) - Math.max(p.left, q.left) > 2 &&
                Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top) > 2,
            ),
          );
          if (hit) problems.push(`text over text: ${name(a.el)} and ${name(b.el)}`);
        }
      }
      // A control laid over text that is not its own (a map's zoom buttons on a chip).
      const controls = Array.from(root.querySelectorAll("button, a[href], a[role=button], [role=button]")).filter(
        (c) => !c.closest(skipped) && shown(c),
      );
      for (const c of controls) {
        const box = c.getBoundingClientRect();
        for (const run of runs) {
          if (c.contains(run.el) || run.el.contains(c)) continue;
          const hit = run.rects.some(
            (q) =>
              Math.min(box.right, q.right) - Math.max(box.left, q.left) > 2 &&
              Math.min(box.bottom, q.bottom) - Math.max(box.top, q.top) > 2,
          );
          if (hit) problems.push(`control over text: ${name(c)} on ${name(run.el)}`);
        }
      }
      return [...new Set(problems)];
    },
    { root: options.root ?? null, skip: options.skip ?? [], panning: options.panning ?? [] },
  );
}

// The page's vertical scroll boxes taller than half the window that scroll:
// two of them side by side are two full-height scrollbars.
export async function tallScrollers(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll("*"))
      .filter((el) => {
        const s = getComputedStyle(el);
        return (
          (s.overflowY === "auto" || s.overflowY === "scroll") &&
          el.scrollHeight > el.clientHeight + 1 &&
          el.clientHeight > window.innerHeight / 2
        );
      })
      .map((el) => `${el.tagName.toLowerCase()}.${String(el.className).split(" ")[0]}`),
  );
}
