// A self-test that runs only when the shell was started in test mode: it
// exercises the page bridge and the project-file scheme and reports each
// result through the shell's test channel.
function report(line: string) {
  (window as any).webkit.messageHandlers.velnaTest.postMessage(String(line));
}

async function attempt(label: string, fn: () => Promise<unknown>) {
  try {
    report(label + ' ' + (await fn()));
  } catch (e) {
    report(label + '-error ' + (typeof e === 'string' ? e : (e as any)?.message));
  }
}

function loadImage(url: string) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img.naturalWidth + 'x' + img.naturalHeight);
    img.onerror = () => reject('image did not load');
    img.src = url;
    img.style.display = 'none';
    document.body.append(img);
  });
}

export async function runSelfTest(bridge: any) {
  bridge.listen('single-instance-deep-link', (payload: unknown) => report('event single-instance-deep-link ' + payload));
  report('ready');
  await attempt('app-version', () => bridge.invoke('get_app_version'));
  await attempt('platform', () => bridge.invoke('get_platform'));
  await attempt('set-title', async () => {
    await bridge.invoke('plugin:window|set_title', { value: 'Velna self-test' });
    return bridge.invoke('plugin:window|title');
  });
  await attempt('minimize', () => bridge.invoke('plugin:window|minimize'));
  await attempt('unknown', () => bridge.invoke('no_such_command', {}));
  await attempt('path-join', () => bridge.invoke('plugin:path|join', { paths: ['a', 'b/../c'] }));
  const image = 'pics/red dot.png';
  await attempt('image', () => loadImage('velna-file://localhost/' + encodeURIComponent(image)));
  await attempt('fetch', async () => {
    const r = await fetch('velna-file://localhost/' + encodeURIComponent(image) + '?v=1');
    const bytes = new Uint8Array(await r.arrayBuffer());
    return r.status + ' ' + r.headers.get('Content-Type') + ' ' + bytes.length;
  });
  await attempt('missing', async () => {
    const r = await fetch('velna-file://localhost/no-such-file.png');
    return r.status + ' ' + (await r.text());
  });
  await attempt('outside', async () => {
    const r = await fetch('velna-file://localhost/..%2Foutside.png');
    return r.status;
  });
  report('selftest-done');
}
