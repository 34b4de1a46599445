import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, test, vi } from 'vitest';
import type { MemoryApi, MemoryScope, MemorySettings } from '../client-core/transport';
import { I18nContext } from '../locales/I18nContext';
import { catalogs, makeTranslate } from '../locales/i18n';
import { MemoryManager } from './MemoryManager';
import { scopeKey } from './model';
import type { MemoryFile, MemoryRevision } from '../client-core/records';

// The code editor as a plain text area, so the flows need no editor modules.
vi.mock('../editor/CodeEditor', async () => {
  const { FakeCodeEditor } = await import('../editor/FakeCodeEditor');
  return { CodeEditor: (p: Parameters<typeof FakeCodeEditor>[0]) => <FakeCodeEditor {...p} testId="editor" /> };
});

/** Memory with the server's rules: revisions newest first, content before the change, revert. */
function fakeMemory(settings: MemorySettings = { inject: true, auto: true }) {
  const files = new Map<string, Map<string, MemoryFile>>();
  const history = new Map<string, MemoryRevision[]>();
  let counter = 0;
  let clock = Date.UTC(2026, 0, 2, 3, 4);
  const bucket = (s: MemoryScope) => {
    const k = scopeKey(s);
    if (!files.has(k)) files.set(k, new Map());
    return files.get(k)!;
  };
  const revs = (s: MemoryScope, p: string) => {
    const k = `${scopeKey(s)}/${p}`;
    if (!history.has(k)) history.set(k, []);
    return history.get(k)!;
  };
  const put = (s: MemoryScope, path: string, content: string, by = 'user') => {
    const old = bucket(s).get(path);
    if (old?.content === content) return old;
    revs(s, path).unshift({ id: String(++counter), op: old ? 'update' : 'create', content: old?.content ?? '', by, created_at: new Date(clock).toISOString() });
    const f = { path, content, updated_by: by, updated_at: new Date((clock += 60_000)).toISOString() };
    bucket(s).set(path, f);
    return f;
  };
  const del = (s: MemoryScope, path: string) => {
    const old = bucket(s).get(path);
    if (!old) throw Object.assign(new Error('not_found'), { code: 'not_found' });
    revs(s, path).unshift({ id: String(++counter), op: 'delete', content: old.content, by: 'user', created_at: new Date(clock).toISOString() });
    bucket(s).delete(path);
  };
  const api = {
    list: vi.fn(async (s: MemoryScope) => [...bucket(s).values()]),
    write: vi.fn(async (s: MemoryScope, p: string, c: string) => ({ ...put(s, p, c) })),
    remove: vi.fn(async (s: MemoryScope, p: string) => del(s, p)),
    rename: vi.fn(async (s: MemoryScope, p: string, to: string) => {
      const old = bucket(s).get(p);
      if (!old) throw Object.assign(new Error('not_found'), { code: 'not_found' });
      put(s, to, old.content);
      del(s, p);
    }),
    history: vi.fn(async (s: MemoryScope, p: string) => revs(s, p).map((r) => ({ ...r }))),
    revert: vi.fn(async (s: MemoryScope, p: string, id: string) => {
      const r = revs(s, p).find((x) => x.id === id);
      if (!r) throw Object.assign(new Error('not_found'), { code: 'not_found' });
      if (r.op === 'create') {
        if (bucket(s).has(p)) del(s, p);
      } else put(s, p, r.content);
    }),
    settings: vi.fn(async () => ({ ...settings })),
    setSettings: vi.fn(async (s: MemorySettings) => ({ ...s })),
  } satisfies MemoryApi;
  return { api, put, files: (s: MemoryScope = { scope: 'user' }) => bucket(s) };
}

const USER: MemoryScope = { scope: 'user' };

function mount(api: MemoryApi, opts: { projects?: { id: string; name: string }[]; confirm?: (m: string) => Promise<boolean> } = {}) {
  const confirm = vi.fn(opts.confirm ?? (async () => true));
  render(<MemoryManager memory={api} projects={(opts.projects ?? []) as never} confirm={confirm} />);
  return { confirm };
}

const editor = () => screen.getByTestId('editor') as HTMLTextAreaElement;
const saveBtn = () => screen.getByTestId('memory-save') as HTMLButtonElement;
const type = (text: string) => fireEvent.change(editor(), { target: { value: text } });

async function openFile(name: string) {
  fireEvent.click(await screen.findByText(name));
  await screen.findByTestId('memory-editor');
}

describe('memory switches', () => {
  test('with inject off, auto shows off and cannot be changed even when stored on', async () => {
    const { api } = fakeMemory({ inject: false, auto: true });
    mount(api);
    const inject = screen.getByTestId('memory-inject');
    expect(inject).toBeDisabled(); // until the settings are loaded
    await waitFor(() => expect(inject).toBeEnabled());
    const auto = screen.getByTestId('memory-auto');
    expect(inject).toHaveAttribute('aria-checked', 'false');
    expect(auto).toHaveAttribute('aria-checked', 'false');
    expect(auto).toBeDisabled();
    fireEvent.click(inject);
    // The whole settings go out, so the stored auto comes back with inject.
    expect(api.setSettings).toHaveBeenLastCalledWith({ inject: true, auto: true });
    expect(auto).toHaveAttribute('aria-checked', 'true');
    expect(auto).toBeEnabled();
    fireEvent.click(auto);
    expect(api.setSettings).toHaveBeenLastCalledWith({ inject: true, auto: false });
  });

  test('a failed settings save shows the save error and keeps the new position', async () => {
    const { api } = fakeMemory();
    api.setSettings.mockRejectedValueOnce(new Error('network'));
    mount(api);
    const inject = screen.getByTestId('memory-inject');
    await waitFor(() => expect(inject).toBeEnabled());
    fireEvent.click(inject);
    await screen.findByText('Could not save. Try again later.');
    expect(inject).toHaveAttribute('aria-checked', 'false');
  });

  test('a failed load shows the load error', async () => {
    const { api } = fakeMemory();
    api.list.mockRejectedValueOnce(new Error('internal'));
    mount(api);
    await screen.findByText('Could not load memory. Try again later.');
  });
});

describe('file list', () => {
  test('rows show name, index badge, summary, author and time; an empty scope offers MEMORY.md', async () => {
    const mem = fakeMemory();
    mem.put(USER, 'MEMORY.md', '# Memory\n- likes tea\n');
    mem.put(USER, 'style.md', 'description: how I write code\n\nTabs.\n', 'agent');
    mount(mem.api, { projects: [{ id: 'p1', name: 'Website' }] });
    const rows = await screen.findAllByTestId('memory-file');
    expect(rows.map((r) => r.getAttribute('data-path'))).toEqual(['MEMORY.md', 'style.md']);
    expect(within(rows[0]).getByText('Always loaded')).toBeInTheDocument();
    expect(within(rows[0]).getByTestId('memory-summary')).toHaveTextContent('Memory');
    expect(within(rows[1]).queryByText('Always loaded')).toBeNull();
    expect(within(rows[1]).getByTestId('memory-summary')).toHaveTextContent('how I write code');
    expect(rows[1]).toHaveTextContent(/Pelmora · \S/);
    expect(rows[0]).toHaveTextContent(/You · \S/);

    // A project without files.
    fireEvent.change(screen.getByTestId('memory-scope-project'), { target: { value: 'p1' } });
    await screen.findByText('No memory yet.');
    expect(api(mem).list).toHaveBeenLastCalledWith({ scope: 'project', projectId: 'p1' });
    expect(screen.getByText('Notes about this project, used in its chats')).toBeInTheDocument();
    fireEvent.click(screen.getByText('Create MEMORY.md'));
    expect((screen.getByTestId('memory-name') as HTMLInputElement).value).toBe('MEMORY.md');
    expect(editor().value).toBe('# Memory\n');
    fireEvent.click(saveBtn()); // a new file can be saved as it is
    await screen.findByTestId('memory-manager');
    expect(mem.files({ scope: 'project', projectId: 'p1' }).get('MEMORY.md')?.content).toBe('# Memory\n');
    expect(mem.files().size).toBe(2); // personal memory untouched
  });

  test('an answer for the scope left behind is dropped', async () => {
    const mem = fakeMemory();
    mem.put(USER, 'personal.md', 'x');
    let release!: () => void;
    mem.api.list.mockImplementationOnce(async (s) => {
      await new Promise<void>((r) => (release = r));
      return [...mem.files(s).values()];
    });
    mem.put({ scope: 'project', projectId: 'p1' }, 'project.md', 'y');
    mount(mem.api, { projects: [{ id: 'p1', name: 'Website' }] });
    await waitFor(() => expect(release).toBeTypeOf('function'));
    fireEvent.change(screen.getByTestId('memory-scope-project'), { target: { value: 'p1' } });
    await screen.findByText('project.md');
    await act(async () => release());
    expect(screen.queryByText('personal.md')).toBeNull();
    expect(screen.getByText('project.md')).toBeInTheDocument();
  });
});

const api = (m: ReturnType<typeof fakeMemory>) => m.api;

test('the texts come from the chosen catalog', async () => {
  const { api } = fakeMemory();
  const confirm = vi.fn(async () => true);
  render(
    <I18nContext.Provider value={makeTranslate(catalogs['zh-CN'], catalogs.en)}>
      <MemoryManager memory={api} projects={[]} confirm={confirm} />
    </I18nContext.Provider>,
  );
  await screen.findByText('还没有记忆。');
  expect(screen.getByText('创建 MEMORY.md')).toBeInTheDocument();
  expect(screen.getByText('在对话中使用记忆')).toBeInTheDocument();
  fireEvent.click(screen.getByTestId('memory-new'));
  fireEvent.change(screen.getByTestId('memory-name'), { target: { value: 'x.txt' } });
  expect(screen.getByTestId('memory-bad-name')).toHaveTextContent('以 .md 结尾');
});

describe('editor', () => {
  test('a new file name must match the pattern and be free; the button follows', async () => {
    const mem = fakeMemory();
    mem.put(USER, 'taken.md', 'x');
    mount(mem.api);
    await screen.findByText('taken.md');
    fireEvent.click(screen.getByTestId('memory-new'));
    const name = screen.getByTestId('memory-name') as HTMLInputElement;
    expect(name).toHaveFocus();
    expect(name.placeholder).toBe('notes.md');
    expect(editor().value).toBe('description: \n\n');
    expect(editor().dataset.path).toBe('new.md');
    expect(saveBtn()).toBeDisabled();
    expect(screen.queryByTestId('memory-bad-name')).toBeNull(); // empty is not marked
    for (const bad of ['notes.txt', '-notes.md', 'taken.md']) {
      fireEvent.change(name, { target: { value: bad } });
      expect(name).toHaveAttribute('aria-invalid', 'true');
      expect(screen.getByTestId('memory-bad-name')).toHaveTextContent('Use letters, numbers, dots, dashes and underscores');
      expect(saveBtn()).toBeDisabled();
    }
    fireEvent.change(name, { target: { value: '  a.md ' } }); // trimmed as typed
    expect(name.value).toBe('a.md');
    expect(name).toHaveAttribute('aria-invalid', 'false');
    expect(editor().dataset.path).toBe('a.md');
    type('description: tiny\n');
    fireEvent.click(saveBtn());
    await screen.findByTestId('memory-manager');
    expect(mem.api.write).toHaveBeenCalledWith(USER, 'a.md', 'description: tiny\n');
    expect(await screen.findByText('tiny')).toBeInTheDocument();
  });

  test('an existing file saves only changed content, by button or save key; a failure keeps the edits', async () => {
    const mem = fakeMemory();
    mem.put(USER, 'notes.md', 'one\n');
    mount(mem.api);
    await openFile('notes.md');
    expect(screen.getByTestId('memory-name').tagName).toBe('CODE');
    expect(saveBtn()).toBeDisabled();
    fireEvent.keyDown(editor(), { key: 's', ctrlKey: true });
    expect(mem.api.write).not.toHaveBeenCalled();
    type('one\ntwo\n');
    mem.api.write.mockRejectedValueOnce(new Error('internal'));
    fireEvent.click(saveBtn());
    await screen.findByTestId('memory-save-error');
    expect(editor().value).toBe('one\ntwo\n');
    expect(saveBtn()).toBeEnabled();
    fireEvent.keyDown(editor(), { key: 's', ctrlKey: true });
    await waitFor(() => expect(saveBtn()).toHaveTextContent('Saved'));
    expect(screen.queryByTestId('memory-save-error')).toBeNull();
    expect(mem.files().get('notes.md')?.content).toBe('one\ntwo\n');
    expect(saveBtn()).toBeDisabled(); // nothing left to save
    await waitFor(() => expect(saveBtn()).toHaveTextContent('Save'), { timeout: 3000 });
  });

  test('delete asks first and only removes on OK', async () => {
    const mem = fakeMemory();
    mem.put(USER, 'notes.md', 'x');
    let answer = false;
    const { confirm } = mount(mem.api, { confirm: async () => answer });
    await openFile('notes.md');
    fireEvent.click(screen.getByTestId('memory-delete'));
    await waitFor(() => expect(confirm).toHaveBeenCalledWith('Delete notes.md? This cannot be undone.'));
    expect(mem.api.remove).not.toHaveBeenCalled();
    expect(screen.getByTestId('memory-editor')).toBeInTheDocument();
    answer = true;
    fireEvent.click(screen.getByTestId('memory-delete'));
    await screen.findByText('No memory yet.');
    expect(mem.api.remove).toHaveBeenCalledWith(USER, 'notes.md');
  });

  test('rename takes a free, valid name, only without unsaved edits, and keeps the content', async () => {
    const mem = fakeMemory();
    mem.put(USER, 'notes.md', 'kept\n');
    mem.put(USER, 'other.md', 'x');
    mount(mem.api);
    await openFile('notes.md');
    type('dirty\n');
    expect(screen.getByTestId('memory-rename')).toBeDisabled();
    type('kept\n');
    fireEvent.click(screen.getByTestId('memory-rename'));
    const field = screen.getByTestId('memory-rename-field') as HTMLInputElement;
    expect(field.value).toBe('notes.md');
    fireEvent.change(field, { target: { value: 'other.md' } });
    expect(screen.getByTestId('memory-bad-name')).toBeInTheDocument();
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(mem.api.rename).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: 'ideas.md' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(screen.getByTestId('memory-name')).toHaveTextContent('ideas.md'));
    expect(mem.api.rename).toHaveBeenCalledWith(USER, 'notes.md', 'ideas.md');
    expect(editor().value).toBe('kept\n');
    expect([...mem.files().keys()].sort()).toEqual(['ideas.md', 'other.md']);
    fireEvent.click(screen.getByTestId('memory-back'));
    expect(await screen.findByText('ideas.md')).toBeInTheDocument();
    expect(screen.queryByText('notes.md')).toBeNull();
  });

  test('the index file shows its hint', async () => {
    const mem = fakeMemory();
    mem.put(USER, 'MEMORY.md', '# Memory\n');
    mount(mem.api);
    await openFile('MEMORY.md');
    expect(screen.getByText('The first 200 lines of MEMORY.md are loaded into every conversation.')).toBeInTheDocument();
  });
});

describe('history and undo', () => {
  const diffLines = (row: HTMLElement) => [...row.querySelectorAll('td[data-kind]')].map((td) => `${td.getAttribute('data-kind')}:${td.textContent}`);

  test('each revision shows its own change; undoing an edit takes the server content and reloads the history', async () => {
    const mem = fakeMemory();
    mem.put(USER, 'notes.md', 'a\nb\n');
    mem.put(USER, 'notes.md', 'a\nB\n');
    mount(mem.api);
    await openFile('notes.md');
    type('a\nB\nc\n');
    fireEvent.click(saveBtn());
    await waitFor(() => expect(saveBtn()).toHaveTextContent('Saved'));

    fireEvent.click(screen.getByTestId('memory-history-toggle'));
    let rows = await screen.findAllByTestId('memory-revision');
    expect(rows.map((r) => r.textContent?.replace(/\s+/g, ' '))).toEqual([
      expect.stringContaining('You edited the file'),
      expect.stringContaining('You edited the file'),
      expect.stringContaining('You created the file'),
    ]);
    for (const r of rows) fireEvent.click(within(r).getByTestId('memory-revision-toggle'));
    // Newest: before it "a B", after it the saved content.
    expect(diffLines(rows[0])).toEqual(['ctx:a', 'ctx:B', 'add:c']);
    // Older: before it "a b", after it the next newer revision's content.
    expect(diffLines(rows[1])).toEqual(['ctx:a', 'del:b', 'add:B']);
    expect(diffLines(rows[2])).toEqual(['add:a', 'add:b']);

    // Undo the middle change: the file goes back to what it was before it.
    fireEvent.click(within(rows[1]).getByTestId('memory-undo'));
    await waitFor(() => expect(editor().value).toBe('a\nb\n'));
    expect(mem.api.revert).toHaveBeenCalledWith(USER, 'notes.md', '2');
    rows = await screen.findAllByTestId('memory-revision');
    expect(rows).toHaveLength(4);
    expect(saveBtn()).toBeDisabled(); // saved and edited are both the server's content
    fireEvent.click(within(rows[0]).getByTestId('memory-revision-toggle'));
    expect(diffLines(rows[0])).toEqual(['ctx:a', 'del:B', 'del:c', 'add:b']);
  });

  test('a failed history load shows no changes; a failed undo still reloads', async () => {
    const mem = fakeMemory();
    mem.put(USER, 'notes.md', 'x\n');
    mem.put(USER, 'notes.md', 'y\n');
    mem.api.history.mockRejectedValueOnce(new Error('network'));
    mount(mem.api);
    await openFile('notes.md');
    fireEvent.click(screen.getByTestId('memory-history-toggle'));
    await screen.findByText('No changes yet.');
    fireEvent.click(screen.getByTestId('memory-history-toggle'));
    fireEvent.click(screen.getByTestId('memory-history-toggle'));
    const rows = await screen.findAllByTestId('memory-revision');
    mem.api.revert.mockRejectedValueOnce(new Error('network'));
    mem.api.list.mockRejectedValueOnce(new Error('network'));
    type('edited\n');
    fireEvent.click(within(rows[0]).getByTestId('memory-undo'));
    // Neither the revert nor the list answered: the revision's content stands.
    await waitFor(() => expect(editor().value).toBe('x\n'));
    expect(mem.files().get('notes.md')?.content).toBe('y\n');
    await waitFor(() => expect(mem.api.history).toHaveBeenCalledTimes(3));
  });

  test('undoing the creation returns to the list, which no longer shows the file', async () => {
    const mem = fakeMemory();
    mem.put(USER, 'notes.md', 'x\n');
    mount(mem.api);
    await openFile('notes.md');
    fireEvent.click(screen.getByTestId('memory-history-toggle'));
    const [created] = await screen.findAllByTestId('memory-revision');
    expect(created).toHaveAttribute('data-op', 'create');
    fireEvent.click(within(created).getByTestId('memory-undo'));
    await screen.findByText('No memory yet.');
    expect(screen.queryByTestId('memory-editor')).toBeNull();
    expect(mem.files().has('notes.md')).toBe(false);
  });
});
