import { ClientError } from './clientError';
import { readFrames } from './frameReader';
import type {
  AttachmentRecord,
  FileWrite,
  GitCommitResult,
  GitDiffRecord,
  Listing,
  MeRecord,
  MemoryFile,
  MemoryRevision,
  Project,
  Thread,
  ThreadDetail,
  Turn,
  TurnEvent,
  TurnInput,
  UserRecord,
} from './records';
import { scopeParams, type EventHandler, type GitDiffQuery, type MemoryApi, type MemoryScope, type MemorySettings, type StreamEndHandler, type Transport, type Unsubscribe } from './transport';

export interface HttpOptions {
  /** The server's base address; one trailing "/" is removed. */
  baseUrl: string;
  fetch?: typeof fetch;
  /** A bearer token, or nothing; `retry` is true on the attempt after a 401. */
  getToken?: (retry: boolean) => string | undefined | null | Promise<string | undefined | null>;
  /** Waits of the event stream's back-off (replaceable in tests). */
  sleep?: (ms: number, signal: AbortSignal) => Promise<void>;
}

/** The event stream's wait before reconnect attempt n (0-based). */
export function backoffMs(n: number): number {
  return Math.min(500 * 2 ** Math.min(n, 4), 8000);
}

function abortableSleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve();
    const t = setTimeout(done, ms);
    function done() {
      clearTimeout(t);
      signal.removeEventListener('abort', done);
      resolve();
    }
    signal.addEventListener('abort', done);
  });
}

const enc = encodeURIComponent;

/** A query string of the parameters whose value is defined, in order. */
function query(params: [string, string | number | boolean | undefined][]): string {
  const parts = params.filter(([, v]) => v !== undefined).map(([k, v]) => `${enc(k)}=${enc(String(v))}`);
  return parts.length ? `?${parts.join('&')}` : '';
}

interface Req {
  method?: string;
  headers?: Record<string, string>;
  body?: BodyInit;
  json?: unknown;
  signal?: AbortSignal;
}

/** The server's HTTP API with its server-sent event stream. */
export class HttpTransport implements Transport {
  readonly baseUrl: string;
  private readonly fetchFn: typeof fetch;
  private readonly getToken?: HttpOptions['getToken'];
  private readonly sleep: (ms: number, signal: AbortSignal) => Promise<void>;

  constructor(opts: HttpOptions) {
    this.baseUrl = opts.baseUrl.endsWith('/') ? opts.baseUrl.slice(0, -1) : opts.baseUrl;
    this.fetchFn = opts.fetch ?? ((input, init) => globalThis.fetch(input, init));
    this.getToken = opts.getToken;
    this.sleep = opts.sleep ?? abortableSleep;
  }

  /** One request with the token and the single retry after a 401; the raw response. */
  async raw(path: string, r: Req = {}): Promise<Response> {
    const headers: Record<string, string> = { ...r.headers };
    let body = r.body;
    if (r.json !== undefined) {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(r.json);
    }
    for (let attempt = 0; ; attempt++) {
      const h = { ...headers };
      if (this.getToken) {
        const token = await this.getToken(attempt > 0);
        if (token) h['Authorization'] = `Bearer ${token}`;
      }
      let res: Response;
      try {
        res = await this.fetchFn(this.baseUrl + path, { method: r.method ?? 'GET', headers: h, body, signal: r.signal });
      } catch (e) {
        if (r.signal?.aborted) throw e;
        throw new ClientError('network');
      }
      if (res.status === 401 && this.getToken && attempt === 0) continue;
      return res;
    }
  }

  /** A request whose failure becomes a ClientError; 204 gives undefined, else the JSON. */
  async request<T = unknown>(path: string, r: Req = {}): Promise<T> {
    const res = await this.raw(path, r);
    if (!res.ok) throw await failure(res);
    if (res.status === 204) return undefined as T;
    try {
      return (await res.json()) as T;
    } catch {
      throw new ClientError('internal');
    }
  }

  private async blob(path: string): Promise<Blob> {
    const res = await this.raw(path);
    if (!res.ok) throw await failure(res);
    try {
      return await res.blob();
    } catch {
      throw new ClientError('network');
    }
  }

  async listThreads(): Promise<Thread[]> {
    return (await this.request<{ threads: Thread[] }>('/v1/threads')).threads ?? [];
  }
  startThread(opts?: { title?: string; projectId?: string }): Promise<Thread> {
    return this.request('/v1/threads', { method: 'POST', json: defined({ title: opts?.title, project_id: opts?.projectId }) });
  }
  async listAgents(id: string): Promise<Thread[]> {
    return (await this.request<{ threads: Thread[] }>(`/v1/threads/${enc(id)}/agents`)).threads ?? [];
  }
  async moveThread(id: string, projectId: string): Promise<void> {
    await this.request(`/v1/threads/${enc(id)}`, { method: 'PATCH', json: { project_id: projectId } });
  }
  async listProjects(): Promise<Project[]> {
    return (await this.request<{ projects: Project[] }>('/v1/projects')).projects ?? [];
  }
  createProject(name: string): Promise<Project> {
    return this.request('/v1/projects', { method: 'POST', json: { name } });
  }
  async renameProject(id: string, name: string): Promise<void> {
    await this.request(`/v1/projects/${enc(id)}`, { method: 'PATCH', json: { name } });
  }
  async deleteProject(id: string): Promise<void> {
    await this.request(`/v1/projects/${enc(id)}`, { method: 'DELETE' });
  }
  readThread(id: string): Promise<ThreadDetail> {
    return this.request(`/v1/threads/${enc(id)}`);
  }
  async renameThread(id: string, title: string): Promise<void> {
    await this.request(`/v1/threads/${enc(id)}`, { method: 'PATCH', json: { title } });
  }
  async deleteThread(id: string): Promise<void> {
    await this.request(`/v1/threads/${enc(id)}`, { method: 'DELETE' });
  }
  startTurn(id: string, input: TurnInput): Promise<Turn> {
    return this.request(`/v1/threads/${enc(id)}/turns`, { method: 'POST', json: defined({ ...input }) });
  }
  async interrupt(turnId: string): Promise<void> {
    await this.request(`/v1/turns/${enc(turnId)}/interrupt`, { method: 'POST' });
  }
  listDir(id: string, path: string): Promise<Listing> {
    return this.request(`/v1/threads/${enc(id)}/fs/ls${query([['path', path]])}`);
  }
  readFile(id: string, path: string): Promise<Blob> {
    return this.blob(`/v1/threads/${enc(id)}/fs/file${query([['path', path]])}`);
  }
  writeFile(id: string, path: string, content: string): Promise<FileWrite> {
    return this.request(`/v1/threads/${enc(id)}/fs/file${query([['path', path]])}`, {
      method: 'PUT',
      headers: { 'Content-Type': 'application/octet-stream' },
      body: content,
    });
  }

  readonly memory: MemoryApi = {
    list: async (s: MemoryScope) => (await this.request<{ files: MemoryFile[] | null }>(`/v1/memory/files${scopeQuery(s)}`)).files ?? [],
    write: (s, path, content) => this.request<MemoryFile>('/v1/memory/files', { method: 'PUT', json: { ...scopeParams(s), path, content } }),
    remove: async (s, path) => {
      await this.request(`/v1/memory/files${scopeQuery(s, path)}`, { method: 'DELETE' });
    },
    rename: async (s, path, newPath) => {
      await this.request('/v1/memory/files/rename', { method: 'POST', json: { ...scopeParams(s), path, new_path: newPath } });
    },
    history: async (s, path) => (await this.request<{ revisions: MemoryRevision[] | null }>(`/v1/memory/history${scopeQuery(s, path)}`)).revisions ?? [],
    revert: async (s, path, revisionId) => {
      await this.request('/v1/memory/revert', { method: 'POST', json: { ...scopeParams(s), path, revision_id: revisionId } });
    },
    settings: () => this.request<MemorySettings>('/v1/memory/settings'),
    setSettings: (s) => this.request<MemorySettings>('/v1/memory/settings', { method: 'PUT', json: { inject: s.inject, auto: s.auto } }),
  };

  getMe(): Promise<MeRecord> {
    return this.request('/v1/me');
  }
  async updateMe(patch: Partial<UserRecord>): Promise<void> {
    await this.request('/v1/me', { method: 'PATCH', json: patch });
  }
  async signOut(): Promise<void> {
    await this.request('/v1/auth/logout', { method: 'POST' });
  }
  async createEntry(id: string, path: string, type: 'file' | 'dir'): Promise<void> {
    await this.request(`/v1/threads/${enc(id)}/fs/create`, { method: 'POST', json: { path, type } });
  }
  async moveEntry(id: string, from: string, to: string): Promise<void> {
    await this.request(`/v1/threads/${enc(id)}/fs/move`, { method: 'POST', json: { from, to } });
  }
  async deleteEntry(id: string, path: string): Promise<void> {
    await this.request(`/v1/threads/${enc(id)}/fs/delete`, { method: 'POST', json: { path } });
  }
  gitDiff(id: string, q: GitDiffQuery): Promise<GitDiffRecord> {
    const qs = query([
      ['mode', q.mode],
      ['ref', 'ref' in q ? (q.ref ?? '') : undefined],
      ['to', q.to ? q.to : undefined],
    ]);
    return this.request(`/v1/threads/${enc(id)}/git/diff${qs}`);
  }
  async gitStage(id: string, paths: string[], unstage: boolean): Promise<void> {
    await this.request(`/v1/threads/${enc(id)}/git/stage`, { method: 'POST', json: { paths, unstage } });
  }
  gitCommit(id: string, message: string, all: boolean): Promise<GitCommitResult> {
    return this.request(`/v1/threads/${enc(id)}/git/commit`, { method: 'POST', json: { message, all } });
  }
  async openTerminal(id: string, size: { cols: number; rows: number }): Promise<string> {
    const r = await this.request<{ url: string }>(`/v1/threads/${enc(id)}/terminal`, { method: 'POST' });
    const page = typeof location !== 'undefined' ? location.href : 'http://127.0.0.1/';
    const u = new URL(this.baseUrl + r.url, page);
    u.protocol = u.protocol === 'https:' ? 'wss:' : 'ws:';
    u.searchParams.set('cols', String(size.cols));
    u.searchParams.set('rows', String(size.rows));
    return u.toString();
  }
  upload(file: Blob): Promise<AttachmentRecord> {
    const form = new FormData();
    form.append('file', file);
    return this.request('/v1/attachments', { method: 'POST', body: form });
  }
  loadAttachment(url: string): Promise<Blob> {
    return this.blob(url);
  }

  /**
   * Follows a turn's event stream from `since`, reconnecting from the last
   * seen sequence number with back-off waits of 500 ms doubling to 8 s (an
   * event resets them). Ends on abort, 401, 404 or "turn.completed".
   */
  subscribe(turnId: string, since: number, handler: EventHandler, onEnd?: StreamEndHandler): Unsubscribe {
    const ctl = new AbortController();
    const signal = ctl.signal;
    void (async () => {
      let cursor = since;
      let n = 0;
      while (!signal.aborted) {
        try {
          const res = await this.raw(`/v1/turns/${enc(turnId)}/events${query([['since', cursor]])}`, {
            headers: { Accept: 'text/event-stream' },
            signal,
          });
          if (res.status === 404 || res.status === 401) {
            if (!signal.aborted) onEnd?.(res.status === 401 ? 'unauthorized' : 'not_found');
            return;
          }
          if (!res.ok || !res.body) throw new ClientError('internal');
          for await (const data of readFrames(res.body)) {
            if (signal.aborted) return;
            const ev = JSON.parse(data) as TurnEvent;
            cursor = ev.seq;
            n = 0;
            handler(ev);
            if (ev.type === 'turn.completed') return;
          }
        } catch {
          // a failed connection or a bad frame: wait and reconnect from the cursor
        }
        if (signal.aborted) return;
        await this.sleep(backoffMs(n), signal);
        n++;
      }
    })();
    return () => ctl.abort();
  }
}

function defined(p: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(p)) if (v !== undefined) out[k] = v;
  return out;
}

function scopeQuery(s: MemoryScope, path?: string): string {
  const p = scopeParams(s);
  return query([
    ['scope', p.scope],
    ['project_id', p.project_id],
    ['path', path],
  ]);
}

async function failure(res: Response): Promise<ClientError> {
  if (res.status === 401) return new ClientError('unauthorized');
  try {
    const body = (await res.json()) as { error?: { code?: unknown } };
    const code = body?.error?.code;
    return new ClientError(typeof code === 'string' && code ? code : 'internal');
  } catch {
    return new ClientError('internal');
  }
}
