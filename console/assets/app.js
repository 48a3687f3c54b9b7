// The console page: state from the server's event stream, actions as POSTs
// with the session's anti-forgery token. No polling: the stream brings every
// change, and the queue figures come on it too.
'use strict';

(function () {
  const csrf = document.querySelector('meta[name="csrf-token"]').content;
  const $ = (id) => document.getElementById(id);
  const HISTORY = 600; // seconds the charts show

  let samples = [];
  let logLimit = 1000;
  const logBox = $('log');

  function setText(el, text) { if (el.textContent !== text) el.textContent = text; }

  // --- activity log
  function atBottom() { return logBox.scrollHeight - logBox.scrollTop - logBox.clientHeight < 30; }
  function addLines(lines) {
    const follow = atBottom();
    const frag = document.createDocumentFragment();
    for (const line of lines) {
      const div = document.createElement('div');
      div.textContent = line;
      frag.appendChild(div);
    }
    logBox.appendChild(frag);
    // The server clears as the window does; this only keeps a slow page bounded.
    const cap = Math.max(logLimit, 1000) + 1;
    while (logBox.childElementCount > cap) logBox.removeChild(logBox.firstElementChild);
    if (follow) logBox.scrollTop = logBox.scrollHeight;
  }
  function clearLog() { logBox.replaceChildren(); }

  // --- panels and links
  function setPanel(i, text) { const el = $('panel' + i); if (el) setText(el, text); }
  function setLinks(links) {
    const ul = $('links');
    ul.replaceChildren();
    links.forEach((l, i) => {
      const li = document.createElement('li');
      li.id = 'link' + i;
      const name = document.createElement('span');
      name.textContent = l.name + '：';
      const state = document.createElement('span');
      state.className = 'state';
      state.textContent = l.text;
      li.append(name, state);
      ul.appendChild(li);
    });
  }
  function setLink(i, text) {
    const li = $('link' + i);
    if (li) setText(li.querySelector('.state'), text);
  }

  // --- charts (canvas, drawn from the last 10 minutes of samples)
  const charts = [
    { id: 'c-submit', out: 'v-submit', series: [['sent', '--sent'], ['answered', '--answered']],
      label: (s) => s.sent + ' / ' + s.answered },
    { id: 'c-deliver', out: 'v-deliver', series: [['delivers', '--sent']], label: (s) => String(s.delivers) },
    { id: 'c-p99', out: 'v-p99', series: [['p99', '--answered']], label: (s) => (s.p99 === null ? '-' : String(s.p99)) },
    { id: 'c-window', out: 'v-window', series: [['window', '--sent']], label: (s) => s.window + ' / ' + s.windowSize },
    { id: 'c-pauses', out: 'v-pauses', series: [['throttled', '--bad']],
      label: (s) => (s.throttled ? '暂停中' : '正常') + '，本秒新增 ' + s.pauses },
  ];
  const css = getComputedStyle(document.documentElement);

  function drawChart(c) {
    const canvas = $(c.id);
    const ratio = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const h = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== w) canvas.width = w;
    if (canvas.height !== h) canvas.height = h;
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, w, h);
    let max = 1;
    let sum = 0;
    for (const s of samples)
      for (const [key] of c.series) {
        const v = Number(s[key]) || 0;
        if (v > max) max = v;
        sum += v;
      }
    canvas.dataset.sum = String(sum);
    canvas.dataset.max = String(max);
    g.fillStyle = css.getPropertyValue('--muted');
    g.font = (11 * ratio) + 'px sans-serif';
    g.fillText(String(max), 3 * ratio, 12 * ratio);
    const step = w / (HISTORY - 1);
    const offset = HISTORY - samples.length;
    for (const [key, color] of c.series) {
      g.strokeStyle = css.getPropertyValue(color);
      g.lineWidth = 1.5 * ratio;
      g.beginPath();
      samples.forEach((s, i) => {
        const v = Number(s[key]) || 0;
        const x = (offset + i) * step;
        const y = h - 2 * ratio - (v / max) * (h - 16 * ratio);
        if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
      });
      g.stroke();
    }
    const last = samples[samples.length - 1];
    setText($(c.out), last ? c.label(last) : '');
  }
  let drawPending = false;
  function drawCharts() {
    if (drawPending) return;
    drawPending = true;
    requestAnimationFrame(() => { drawPending = false; charts.forEach(drawChart); });
  }
  window.addEventListener('resize', drawCharts);

  // --- queue figures and errors
  function setQueue(q) {
    setText($('q-queued'), String(q.queued));
    setText($('q-awaiting'), String(q.awaiting));
    setText($('q-errors'), String(q.errorsToday));
    const hooks = q.webhookPending !== null && q.webhookPending !== undefined;
    document.querySelectorAll('.webhook').forEach((el) => el.classList.toggle('hidden', !hooks));
    if (hooks) setText($('q-webhook'), String(q.webhookPending));
    const problem = $('q-problem');
    problem.classList.toggle('hidden', !q.problem);
    setText(problem, q.problem || '');
    const body = $('errors');
    body.replaceChildren();
    for (const e of q.errors) {
      const tr = document.createElement('tr');
      for (const v of [e.id, e.at, e.to, e.code, e.reason]) {
        const td = document.createElement('td');
        td.textContent = String(v);
        tr.appendChild(td);
      }
      body.appendChild(tr);
    }
  }

  // --- the stream
  const status = $('stream-status');
  function connect() {
    const source = new EventSource('/console/events');
    source.addEventListener('open', () => setText(status, '已连接，实时更新'));
    source.addEventListener('init', (ev) => {
      const s = JSON.parse(ev.data);
      s.panels.forEach((t, i) => setPanel(i, t));
      setLinks(s.links);
      logLimit = s.logLimit;
      clearLog();
      addLines(s.log);
      samples = s.samples.slice(-HISTORY);
      drawCharts();
    });
    source.addEventListener('log', (ev) => addLines(JSON.parse(ev.data)));
    source.addEventListener('clear', clearLog);
    source.addEventListener('panel', (ev) => { const p = JSON.parse(ev.data); setPanel(p.index, p.text); });
    source.addEventListener('link', (ev) => { const p = JSON.parse(ev.data); setLink(p.index, p.text); });
    source.addEventListener('sample', (ev) => {
      samples.push(JSON.parse(ev.data));
      if (samples.length > HISTORY) samples.splice(0, samples.length - HISTORY);
      drawCharts();
    });
    source.addEventListener('queue', (ev) => setQueue(JSON.parse(ev.data)));
    source.addEventListener('error', () => {
      if (source.readyState === EventSource.CLOSED) {
        // Refused (the session ended): back to the sign-in page.
        setText(status, '会话已结束');
        window.location.assign('/login');
      } else {
        setText(status, '连接中断，正在重连...');
      }
    });
  }

  // --- actions
  async function post(path, body) {
    const init = { method: 'POST', credentials: 'same-origin', headers: { 'X-CSRF-Token': csrf } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const r = await fetch(path, init);
    let data = null;
    try { data = await r.json(); } catch (e) { data = null; }
    if (r.status === 401) window.location.assign('/login');
    return { status: r.status, data };
  }
  const actionStatus = $('action-status');
  $('start').addEventListener('click', async () => {
    const r = await post('/console/start');
    setText(actionStatus, r.status === 202 ? '已请求启动' : '启动请求被拒绝 (' + r.status + ')');
  });
  const dialog = $('confirm-shut');
  $('shut').addEventListener('click', () => dialog.showModal());
  $('confirm-no').addEventListener('click', () => dialog.close());
  $('confirm-yes').addEventListener('click', async () => {
    dialog.close();
    const r = await post('/console/shut');
    setText(actionStatus, r.status === 202 ? '已请求关闭' : '关闭请求被拒绝 (' + r.status + ')');
  });

  $('settings').addEventListener('toggle', async (ev) => {
    if (!ev.target.open) return;
    const r = await fetch('/console/settings', { credentials: 'same-origin' });
    if (r.status === 401) { window.location.assign('/login'); return; }
    const data = await r.json();
    const body = $('settings-rows');
    body.replaceChildren();
    for (const s of data.settings) {
      const tr = document.createElement('tr');
      const k = document.createElement('th');
      k.scope = 'row';
      k.textContent = s.key;
      const v = document.createElement('td');
      v.textContent = s.value;
      tr.append(k, v);
      body.appendChild(tr);
    }
    if (data.error) {
      const tr = document.createElement('tr');
      const td = document.createElement('td');
      td.colSpan = 2;
      td.className = 'error';
      td.textContent = data.error;
      tr.appendChild(td);
      body.appendChild(tr);
    }
  });

  $('test-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const result = $('test-result');
    setText(result, '正在提交...');
    const r = await post('/console/message', { to: $('test-to').value, text: $('test-text').value });
    if (r.status === 202 && r.data && r.data.ids)
      setText(result, '已排队，编号 ' + r.data.ids.join(', '));
    else
      setText(result, '未排队：' + ((r.data && (r.data.detail || r.data.error || r.data.title)) || r.status));
  });

  connect();
})();
