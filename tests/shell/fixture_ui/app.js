// Probes the host bridge the way the page does, reports what it saw through the bridge and ends
// the application with code 3.
const CABINET = '@VELMORANT_CABINET@';
(async () => {
  const b = window.__VELMORANT__;
  const out = { cabinet: CABINET, globe: window.globeLoaded === true };
  const failure = async (p) => { try { await p; return { ok: true }; } catch (e) { return { err: e }; } };
  out.echo = await b.invoke('echo', { x: 1, s: 'привет' });
  out.noArgs = await b.invoke('echo');
  out.notFound = await failure(b.invoke('no_such_command', {}));
  out.failed = await failure(b.invoke('fail', {}));
  out.setSize = await failure(b.invoke('plugin:window|set_size', { width: 10, height: 10 }));
  out.title = await b.invoke('plugin:window|title', {});
  out.version = await b.invoke('plugin:app|version', {});
  out.update = await b.updater.check();
  out.process = typeof b.process.exit === 'function' && typeof b.process.relaunch === 'function';
  out.frozen = (() => { try { window.__VELMORANT__ = null; } catch (e) {} return window.__VELMORANT__ === b; })();
  out.dialogs = typeof window.confirm === 'function' && typeof window.prompt === 'function';
  await b.invoke('report', out);
  await b.process.exit(3);
})().catch((e) => {
  window.__VELMORANT__.invoke('report', { crashed: String(e) }).then(() => window.__VELMORANT__.process.exit(4));
});
