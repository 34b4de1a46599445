import { configure, render, waitFor } from "@testing-library/react";
import { EditorView } from "@codemirror/view";
import { describe, expect, it, vi } from "vitest";
import { CodeEditor } from "./CodeEditor";

// Generous bounds: the editor's chunk loads lazily and the machine may be busy.
configure({ asyncUtilTimeout: 15_000 });
vi.setConfig({ testTimeout: 60_000 });

async function mounted(el: React.ReactElement) {
  const r = render(el);
  await waitFor(() => expect(r.container.querySelector(".cm-editor")).not.toBeNull());
  const view = EditorView.findFromDOM(r.container.querySelector(".cm-editor") as HTMLElement)!;
  return { ...r, view };
}

// jsdom lays nothing out; CodeMirror measures ranges.
const rects = () => Object.assign([], { item: () => null }) as unknown as DOMRectList;
// eslint-disable-next-line @typescript-eslint/unbound-method -- installs stubs on the prototype; nothing is called unbound
Range.prototype.getClientRects ??= rects;
// eslint-disable-next-line @typescript-eslint/unbound-method -- as above
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

describe("CodeEditor", () => {
  it("reports whole-text changes, saves on Mod-s with the default prevented, and follows an outside doc", async () => {
    const onChange = vi.fn();
    const onSave = vi.fn();
    const { view, rerender } = await mounted(<CodeEditor path="a.ts" doc="let a = 1;" onChange={onChange} onSave={onSave} />);
    view.dispatch({ changes: { from: view.state.doc.length, insert: "\nlet b = 2;" } });
    expect(onChange).toHaveBeenLastCalledWith("let a = 1;\nlet b = 2;");

    const key = new KeyboardEvent("keydown", { key: "s", code: "KeyS", ctrlKey: true, bubbles: true, cancelable: true });
    view.contentDOM.dispatchEvent(key);
    expect(onSave).toHaveBeenCalledTimes(1);
    expect(key.defaultPrevented).toBe(true);

    rerender(<CodeEditor path="a.ts" doc="replaced" onChange={onChange} onSave={onSave} />);
    await waitFor(() => expect(view.state.doc.toString()).toBe("replaced"));
  });

  it("switches in the file's language once it loads", async () => {
    const { container } = await mounted(<CodeEditor path="x.json" doc={'{"a": 1}'} />);
    await waitFor(() => expect(container.querySelector(".pm-hl-str, .pm-hl-prop")).not.toBeNull());
  });
});
