// A stand-in for the server's own HTTP mode while the build cannot serve
// HTTP: it speaks the HTTP API the page uses (threads, projects, turns and
// their event streams) to the browser and the line protocol to a
// `vusk app-server` child on its standard streams. Loopback only.
//
//   node scripts/relay.mjs path/to/vusk [port]
import { spawn } from 'node:child_process';
import http from 'node:http';
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';

function stop(p) {
  if (p.exitCode !== null || p.signalCode !== null) return Promise.resolve();
  return new Promise((r) => {
    p.once('exit', () => r());
    p.kill('SIGTERM');
    setTimeout(() => p.kill('SIGKILL'), 5000).unref();
  });
}

export async function startRelay(bin, env, port = 8787) {
  const child = spawn(bin, ['app-server'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  child.stderr.resume();
  let next = 1;
  const pending = new Map();
  const streams = new Map();
  createInterface({ input: child.stdout }).on('line', (line) => {
    let m;
    try {
      m = JSON.parse(line);
    } catch {
      return;
    }
    if (m.method === 'event' && m.params) {
      const ev = m.params;
      for (const h of streams.get(String(ev.turn_id)) ?? []) h(ev);
      return;
    }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.error) p.reject({ code: String(m.error.code ?? 'internal') });
    else p.resolve(m.result);
  });
  const rpc = (method, params = {}) =>
    new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      child.stdin.write(JSON.stringify({ id, method, params }) + '\n');
    });

  const status = { not_found: 404, invalid_request: 400, thread_busy: 409, unauthorized: 401 };
  const srv = http.createServer(async (req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': req.headers.origin ?? '*',
      'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
      'Access-Control-Allow-Headers': 'Content-Type, Authorization',
    };
    if (req.method === 'OPTIONS') return void res.writeHead(204, cors).end();
    const url = new URL(req.url ?? '/', 'http://x');
    const parts = url.pathname.split('/').filter(Boolean).map(decodeURIComponent);
    let body = {};
    const chunks = [];
    for await (const c of req) chunks.push(c);
    if (chunks.length) body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    const json = (code, v) => {
      res.writeHead(code, { ...cors, 'Content-Type': 'application/json' });
      res.end(v === undefined ? '' : JSON.stringify(v));
    };
    const answer = async (p, wrap) => {
      try {
        const r = await p;
        json(200, wrap ? wrap(r) : r);
      } catch (e) {
        const code = e?.code ?? 'internal';
        json(status[code] ?? 500, { error: { code } });
      }
    };
    const m = req.method;
    const [v1, kind, id, sub] = parts;
    if (url.pathname === '/healthz') return json(200, { ok: true });
    if (v1 !== 'v1') return json(404, { error: { code: 'not_found' } });
    if (kind === 'threads' && !id && m === 'GET') return answer(rpc('thread/list'));
    if (kind === 'threads' && !id && m === 'POST') return answer(rpc('thread/start', body));
    if (kind === 'threads' && id && sub === 'agents') return answer(rpc('thread/agents', { id }));
    if (kind === 'threads' && id && sub === 'turns' && m === 'POST') return answer(rpc('turn/start', { id, ...body }));
    if (kind === 'threads' && id && !sub && m === 'GET') return answer(rpc('thread/read', { id }));
    if (kind === 'threads' && id && !sub && m === 'DELETE') return answer(rpc('thread/delete', { id }));
    if (kind === 'threads' && id && !sub && m === 'PATCH') {
      const steps = [];
      if (typeof body.title === 'string') steps.push(rpc('thread/rename', { id, title: body.title }));
      if (typeof body.project_id === 'string') steps.push(rpc('thread/move', { id, project_id: body.project_id }));
      return answer(Promise.all(steps), () => ({}));
    }
    if (kind === 'projects' && !id && m === 'GET') return answer(rpc('project/list'));
    if (kind === 'projects' && !id && m === 'POST') return answer(rpc('project/create', body));
    if (kind === 'projects' && id && m === 'PATCH') return answer(rpc('project/rename', { id, ...body }));
    if (kind === 'projects' && id && m === 'DELETE') return answer(rpc('project/delete', { id }));
    if (kind === 'turns' && id && sub === 'interrupt') return answer(rpc('turn/interrupt', { turn_id: id }));
    if (kind === 'turns' && id && sub === 'events') {
      res.writeHead(200, { ...cors, 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      const since = Number(url.searchParams.get('since') ?? 0);
      let set = streams.get(id);
      if (!set) streams.set(id, (set = new Set()));
      const h = (ev) => {
        if (ev.seq <= since) return;
        res.write(`data: ${JSON.stringify(ev)}\n\n`);
        if (ev.type === 'turn.completed') done();
      };
      const done = () => {
        set.delete(h);
        res.end();
      };
      set.add(h);
      req.on('close', () => set.delete(h));
      rpc('turn/subscribe', { turn_id: id, since }).catch(() => done());
      return;
    }
    json(404, { error: { code: 'not_found' } });
  });
  await new Promise((ok, fail) => {
    srv.once('error', fail);
    srv.listen(port, '127.0.0.1', () => ok());
  });
  return {
    close: async () => {
      srv.closeAllConnections();
      await new Promise((r) => srv.close(r));
      child.stdin.end();
      await stop(child);
    },
  };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const [bin, port] = process.argv.slice(2);
  const relay = await startRelay(bin, process.env, Number(port ?? 8787));
  const end = () => void relay.close().then(() => process.exit(0));
  process.on('SIGINT', end);
  process.on('SIGTERM', end);
}
