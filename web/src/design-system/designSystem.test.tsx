import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { Menu } from './Menu';
import { popoverMaxHeight, transformOrigin } from './popover';
import { TooltipLayer, tipPosition, tipTarget, tipText } from './tooltipLayer';

function html(markup: string): HTMLElement {
  const host = document.createElement('div');
  host.innerHTML = markup;
  document.body.appendChild(host);
  return host;
}

describe('tooltip text and target', () => {
  afterEach(() => (document.body.innerHTML = ''));
  test.each([
    ['<button aria-label="Close"><svg></svg></button>', 'Close'],
    ['<button aria-label="Close">Close it</button>', ''],
    ['<div role="button" aria-label="Open"></div>', 'Open'],
    ['<span aria-label="Not a button"></span>', ''],
    ['<a title="T" data-tip="D">x</a>', 'D'],
    ['<a title="T">x</a>', 'T'],
    ['<a data-pm-title="moved">x</a>', 'moved'],
  ])('%s -> %j', (markup, want) => {
    expect(tipText(html(markup).firstElementChild!)).toBe(want);
  });

  test("nothing inside data-tip-off or a frame gets a tip; a text node's parent chain is searched", () => {
    const host = html('<div data-tip="outer"><span id="in">hi</span></div><div data-tip-off><b data-tip="x" id="off">o</b></div>');
    expect(tipTarget(host.querySelector('#in')!.firstChild)).toBe(host.firstElementChild);
    expect(tipTarget(host.querySelector('#off'))).toBeNull();
  });
});

describe('tooltip position', () => {
  const vp = { width: 800, height: 600 };
  const tip = { width: 100, height: 20 };
  test.each([
    ['above by default', { top: 100, bottom: 120, left: 300, width: 40 }, false, { x: 270, y: 74, side: 'top' }],
    ['below when asked', { top: 100, bottom: 120, left: 300, width: 40 }, true, { x: 270, y: 126, side: 'bottom' }],
    ['below near the top', { top: 20, bottom: 40, left: 300, width: 40 }, false, { x: 270, y: 46, side: 'bottom' }],
    ['above near the bottom', { top: 570, bottom: 590, left: 300, width: 40 }, true, { x: 270, y: 544, side: 'top' }],
    ['kept 8 px inside on the left', { top: 100, bottom: 120, left: 0, width: 20 }, false, { x: 8, y: 74, side: 'top' }],
    ['kept 8 px inside on the right', { top: 100, bottom: 120, left: 790, width: 10 }, false, { x: 692, y: 74, side: 'top' }],
  ])('%s', (_, target, bottom, want) => {
    expect(tipPosition(target, tip, vp, bottom)).toEqual(want);
  });
});

describe('tooltip layer', () => {
  let layer: TooltipLayer;
  beforeEach(() => {
    vi.useFakeTimers();
    layer = TooltipLayer.mount()!;
  });
  afterEach(() => {
    layer.unmount();
    vi.useRealTimers();
    document.body.innerHTML = '';
  });
  const over = (el: Element) => fireEvent.pointerOver(el, { pointerType: 'mouse' });

  test('only one layer is active at a time', () => {
    expect(TooltipLayer.mount()).toBeNull();
  });

  test('shows after 450 ms, moves title aside while shown and puts it back', () => {
    const host = html('<button id="a" title="Alpha">A</button><p id="p">plain</p>');
    const a = host.querySelector('#a')!;
    over(a);
    expect(a.getAttribute('title')).toBeNull();
    vi.advanceTimersByTime(449);
    expect(layer.shownText).toBeNull();
    vi.advanceTimersByTime(1);
    expect(layer.shownText).toBe('Alpha');
    over(host.querySelector('#p')!);
    expect(layer.shownText).toBeNull();
    expect(a.getAttribute('title')).toBe('Alpha');
  });

  test('the next button within 500 ms of a hide shows at once; later it waits again', () => {
    const host = html('<button id="a" data-tip="A">a</button><p id="gap">gap</p><button id="b" data-tip="B">b</button>');
    over(host.querySelector('#a')!);
    vi.advanceTimersByTime(450);
    over(host.querySelector('#gap')!);
    vi.advanceTimersByTime(300);
    over(host.querySelector('#b')!);
    expect(layer.shownText).toBe('B');
    over(host.querySelector('#gap')!);
    vi.advanceTimersByTime(600);
    over(host.querySelector('#a')!);
    expect(layer.shownText).toBeNull();
  });

  test('a click hides the tip and keeps it away until the pointer leaves and comes back', () => {
    const host = html('<button id="a" aria-label="Close"><i id="icon"></i></button><p id="out">out</p>');
    const a = host.querySelector('#a')!;
    over(a);
    vi.advanceTimersByTime(450);
    expect(layer.shownText).toBe('Close');
    fireEvent.pointerDown(a);
    expect(layer.shownText).toBeNull();
    over(host.querySelector('#icon')!);
    vi.advanceTimersByTime(1000);
    expect(layer.shownText).toBeNull();
    over(host.querySelector('#out')!);
    over(a);
    expect(layer.shownText).toBeNull(); // the click gave no grace: it waits again
    vi.advanceTimersByTime(450);
    expect(layer.shownText).toBe('Close');
  });
});

describe('popover bounds', () => {
  test.each([
    [1000, 480],
    [300, 300],
    [40, 160],
  ])('available %i px gives at most %i px', (avail, want) => {
    expect(popoverMaxHeight(avail)).toBe(want);
  });
  test.each([
    ['bottom-start', 'left top'],
    ['top-end', 'right bottom'],
    ['right', 'left center'],
  ] as const)('%s grows from %s', (p, want) => {
    expect(transformOrigin(p)).toBe(want);
  });
});

describe('menu', () => {
  async function openMenu(onSelect = () => {}) {
    render(<Menu label="Actions" entries={[{ label: 'Rename', onSelect }, { kind: 'separator' }, { label: 'Delete', danger: true, onSelect: () => {} }]} />);
    const trigger = screen.getByRole('button', { name: 'Actions' });
    await act(async () => {
      fireEvent.click(trigger);
      await new Promise((r) => setTimeout(r, 50));
    });
    return trigger;
  }

  test('Escape closes and returns focus to the trigger; arrows wrap', async () => {
    const trigger = await openMenu();
    const items = screen.getAllByRole('menuitem');
    expect(document.activeElement).toBe(items[0]);
    fireEvent.keyDown(items[0], { key: 'ArrowUp' });
    expect(document.activeElement).toBe(items[1]);
    fireEvent.keyDown(items[1], { key: 'ArrowDown' });
    expect(document.activeElement).toBe(items[0]);
    fireEvent.keyDown(items[0], { key: 'Escape' });
    expect(trigger).toHaveAttribute('aria-expanded', 'false');
    expect(document.activeElement).toBe(trigger);
  });

  test.each([
    ['ArrowRight', 1],
    ['ArrowLeft', -1],
  ])('in a menu bar, %s closes the menu and asks for the one beside it (%i)', async (key, step) => {
    const sibling = vi.fn();
    render(<Menu label="File" entries={[{ label: 'Open', onSelect: () => {} }]} onSibling={sibling} />);
    const trigger = screen.getByRole('button', { name: 'File' });
    fireEvent.click(trigger);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('menuitem')));
    fireEvent.keyDown(screen.getByRole('menuitem'), { key });
    expect(trigger).toHaveAttribute('aria-expanded', 'false');
    expect(sibling).toHaveBeenCalledWith(step);
  });

  test('Tab closes without moving focus back; choosing an item runs it after closing', async () => {
    const picked = vi.fn();
    const trigger = await openMenu(picked);
    const items = screen.getAllByRole('menuitem');
    fireEvent.keyDown(items[0], { key: 'Tab' });
    expect(trigger).toHaveAttribute('aria-expanded', 'false');
    expect(document.activeElement).not.toBe(trigger);
    await act(async () => {
      fireEvent.click(trigger);
      await new Promise((r) => setTimeout(r, 50));
    });
    fireEvent.click(screen.getAllByRole('menuitem')[0]);
    expect(picked).toHaveBeenCalledOnce();
    expect(document.activeElement).toBe(trigger);
  });
});

describe('menu levels', () => {
  // Open, a submenu of two two-line radio items, a disabled item with its
  // reason, and Quit; every case starts on Open with the menu just opened.
  function openLevels() {
    const chosen = vi.fn();
    const pick = (label: string) => () => chosen(label);
    render(
      <Menu
        label="More"
        entries={[
          { label: 'Open', onSelect: pick('Open') },
          {
            kind: 'submenu',
            label: 'Mode',
            entries: [
              { label: 'Build', description: 'Edits files', radio: true, checked: true, onSelect: pick('Build') },
              { label: 'Ask', description: 'Only answers', radio: true, checked: false, onSelect: pick('Ask') },
            ],
          },
          { label: 'Skills', disabled: true, reason: 'Coming soon', onSelect: pick('Skills') },
          { label: 'Quit', onSelect: pick('Quit') },
        ]}
      />,
    );
    const trigger = screen.getByRole('button', { name: 'More' });
    fireEvent.click(trigger);
    return { trigger, chosen };
  }
  const item = (label: string) => [...document.querySelectorAll<HTMLElement>('[role^="menuitem"]')].find((el) => el.textContent?.startsWith(label))!;
  const mode = () => item('Mode');

  // Steps are keys pressed on the focused element, or "click X" / "hover X".
  // focus: the focused item's label, "trigger", or null for "not the trigger".
  test.each<[string, string[], string | null, { sub: boolean; open: boolean; chosen?: string }]>([
    ['Right opens the submenu on its first item', ['ArrowDown', 'ArrowRight'], 'Build', { sub: true, open: true }],
    ['Enter opens the submenu', ['ArrowDown', 'Enter'], 'Build', { sub: true, open: true }],
    ['Space opens the submenu', ['ArrowDown', ' '], 'Build', { sub: true, open: true }],
    ['a click on its item opens the submenu', ['click Mode'], 'Build', { sub: true, open: true }],
    ['hovering its item opens the submenu and leaves the focus', ['hover Mode'], 'Open', { sub: true, open: true }],
    ['arrows wrap inside the submenu only', ['ArrowDown', 'ArrowRight', 'ArrowDown', 'ArrowDown'], 'Build', { sub: true, open: true }],
    ['Left closes the submenu back to its item', ['ArrowDown', 'ArrowRight', 'ArrowLeft'], 'Mode', { sub: false, open: true }],
    ['Escape closes one level back to its item', ['ArrowDown', 'ArrowRight', 'Escape'], 'Mode', { sub: false, open: true }],
    ['Escape twice closes the menu back to the trigger', ['ArrowDown', 'ArrowRight', 'Escape', 'Escape'], 'trigger', { sub: false, open: false }],
    ['Enter on a submenu item chooses it and closes every level', ['ArrowDown', 'ArrowRight', 'ArrowDown', 'Enter'], 'trigger', { sub: false, open: false, chosen: 'Ask' }],
    ['a click on a submenu item chooses it', ['hover Mode', 'click Build'], 'trigger', { sub: false, open: false, chosen: 'Build' }],
    ['Tab in a submenu closes every level in place', ['ArrowDown', 'ArrowRight', 'Tab'], null, { sub: false, open: false }],
    ['a disabled item takes the focus in turn', ['ArrowDown', 'ArrowDown'], 'Skills', { sub: false, open: true }],
    ['Enter on a disabled item does nothing', ['ArrowDown', 'ArrowDown', 'Enter'], 'Skills', { sub: false, open: true }],
    ['a click on a disabled item does nothing', ['click Skills'], 'Open', { sub: false, open: true }],
  ])('%s', async (_name, steps, focus, want) => {
    const { trigger, chosen } = openLevels();
    await waitFor(() => expect(document.activeElement).toBe(item('Open')));
    for (const step of steps) {
      const [verb, label] = step.split(' ');
      if (verb === 'click' && label) fireEvent.click(item(label));
      else if (verb === 'hover' && label) fireEvent.pointerEnter(item(label));
      else fireEvent.keyDown(document.activeElement!, { key: step });
    }
    expect(trigger).toHaveAttribute('aria-expanded', String(want.open));
    if (want.open) expect(mode()).toHaveAttribute('aria-expanded', String(want.sub));
    // A closed level leaves after its closing animation.
    if (want.open && !want.sub) await waitFor(() => expect(screen.getAllByRole('menu')).toHaveLength(1));
    if (focus === 'trigger') expect(document.activeElement).toBe(trigger);
    else if (focus === null) expect(document.activeElement).not.toBe(trigger);
    else expect(document.activeElement).toBe(item(focus));
    expect(chosen.mock.calls).toEqual(want.chosen ? [[want.chosen]] : []);
  });

  // What assistive technology and the tooltip read from each kind of item.
  test.each<[string, Record<string, string | null>, string[]]>([
    ['Mode', { role: 'menuitem', 'aria-haspopup': 'menu', 'aria-expanded': 'false', 'aria-disabled': null }, ['Mode']],
    ['Skills', { role: 'menuitem', 'aria-disabled': 'true', 'data-tip': 'Coming soon' }, ['Skills']],
    ['Quit', { role: 'menuitem', 'aria-disabled': null, 'data-tip': null }, ['Quit']],
    ['Build', { role: 'menuitemradio', 'aria-checked': 'true' }, ['Build', 'Edits files']],
    ['Ask', { role: 'menuitemradio', 'aria-checked': 'false' }, ['Ask', 'Only answers']],
  ])('%s: its roles, states and lines', async (label, attrs, lines) => {
    openLevels();
    await waitFor(() => expect(document.activeElement).toBe(item('Open')));
    if (label === 'Build' || label === 'Ask') fireEvent.pointerEnter(mode());
    const el = item(label);
    for (const [name, value] of Object.entries(attrs)) expect(el.getAttribute(name), name).toBe(value);
    const text = [...el.querySelectorAll('span')].filter((s) => s.children.length === 0 && s.textContent).map((s) => s.textContent);
    expect(text).toEqual(lines);
  });
});

describe('presence', () => {
  test('mounts at once, shows two frames later, hides at once and unmounts after its time', async () => {
    const { usePresence } = await import('./motion');
    const { renderHook } = await import('@testing-library/react');
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] });
    try {
      const { result, rerender } = renderHook(({ open }) => usePresence(open, 300), { initialProps: { open: false } });
      expect(result.current).toEqual({ mounted: false, shown: false });
      rerender({ open: true });
      expect(result.current).toEqual({ mounted: true, shown: false });
      await act(async () => void vi.advanceTimersToNextFrame());
      expect(result.current.shown).toBe(false);
      await act(async () => void vi.advanceTimersToNextFrame());
      expect(result.current).toEqual({ mounted: true, shown: true });
      rerender({ open: false });
      expect(result.current).toEqual({ mounted: true, shown: false });
      await act(async () => void vi.advanceTimersByTime(299));
      expect(result.current.mounted).toBe(true);
      await act(async () => void vi.advanceTimersByTime(1));
      expect(result.current.mounted).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('side pane', () => {
  function stubWidth(wide: boolean) {
    window.matchMedia = ((q: string) => ({
      matches: q.includes('min-width: 768px') ? wide : false,
      media: q,
      addEventListener: () => {},
      removeEventListener: () => {},
    })) as unknown as typeof window.matchMedia;
  }
  afterEach(() => {
    delete (window as { matchMedia?: unknown }).matchMedia;
  });

  test('narrow windows get a drawer over a backdrop that dismisses', async () => {
    stubWidth(false);
    const { SidePane } = await import('./SidePane');
    const dismiss = vi.fn();
    const { container } = render(
      <SidePane open side="left" width={280} label="Threads" onDismiss={dismiss}>
        <p>list</p>
      </SidePane>,
    );
    expect(container.querySelector('.pm-drawer')).toHaveStyle({ maxWidth: '85vw' });
    fireEvent.click(container.querySelector('.pm-fade')!);
    expect(dismiss).toHaveBeenCalledOnce();
  });

  test('a narrow drawer takes the focus, keeps Tab inside, closes on Escape and gives the focus back', async () => {
    stubWidth(false);
    const { SidePane } = await import('./SidePane');
    const dismiss = vi.fn();
    const page = (open: boolean) => (
      <>
        <button type="button">menu</button>
        <SidePane open={open} side="left" width={280} label="Threads" onDismiss={dismiss}>
          <button type="button">first</button>
          <button type="button">last</button>
        </SidePane>
        <button type="button">behind</button>
      </>
    );
    const { rerender, getByText } = render(page(false));
    getByText('menu').focus();
    rerender(page(true));
    await waitFor(() => expect(document.activeElement).toBe(getByText('first')));
    const cases: Array<[string, boolean, string]> = [
      ['last', false, 'first'],
      ['first', true, 'last'],
      ['behind', false, 'first'],
    ];
    for (const [from, shift, to] of cases) {
      getByText(from).focus();
      fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: shift });
      expect(document.activeElement).toBe(getByText(to));
    }
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(dismiss).toHaveBeenCalledOnce();
    rerender(page(false));
    expect(document.activeElement).toBe(getByText('menu'));
  });

  test('wide windows get a pane that is inert and zero wide while closed', async () => {
    stubWidth(true);
    const { SidePane } = await import('./SidePane');
    const { container } = render(
      <SidePane open={false} side="right" width={320} label="Panel">
        <p>panel</p>
      </SidePane>,
    );
    const pane = container.querySelector('.pm-pane')!;
    expect(pane).toHaveAttribute('inert');
    expect(pane).toHaveStyle({ width: '0px' });
    expect(container.querySelector('.pm-fade')).toBeNull();
  });
});
