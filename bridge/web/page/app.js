'use strict';
// The motors of ravlo bridge: the list from /api/motors, every change from /api/events, the
// buttons and the slider as POSTs to /api/motors/<name>/command. Reconnects by itself. With
// the daemon's group: true an All card comes first: Open, Stop and Close for every receiver
// (/api/motors/group/command); the group reports nothing, so it shows no position.
// A motor's state is the word MQTT publishes (open, opening, closed, closing, stopped); an
// unavailable one says why and shows no position.
// While a Matter bridge (ravlo-matter) is on the daemon's socket, a section below says how to
// pair it with a home app: its QR code (/api/matter/qr.svg) and manual code until it is paired.

const cards = new Map();  // motor name -> its card's elements
let group = null;  // the All card's elements, while the daemon offers the group
let events = null;
let retryTimer = null;
// Waits between tries at the daemon: the first, then each the one before times the factor, up
// to the most. The daemon's numbers for a service a user waits on; its tests hold them equal.
const RETRY = { firstMs: 1000, factor: 2, mostMs: 2000 };
let retryWaitMs = 0;  // the latest wait; 0 once the stream is open again
let adapterOnline = false;
let connected = false;  // the latest data came from the daemon, and the stream has not failed since

const $ = (id) => document.getElementById(id);

function displayName(name) {
  const text = name.replace(/_/g, ' ');
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function setBadge(element, on, onText, offText) {
  element.textContent = on ? onText : offText;
  element.classList.toggle('off', !on);
}

function setAdapter(state) {
  adapterOnline = state === 'online';
  setBadge($('adapter'), adapterOnline, 'Transmitter online', 'Transmitter offline');
  if (group) setGroupAvailable(adapterOnline);
  // Why a motor is unavailable may have changed with it.
  for (const card of cards.values()) if (card.motor) render(card.motor);
}

// Why a motor (or the group) cannot be used now.
function whyUnavailable(reason) {
  if (!connected) return 'No connection to the daemon.';
  if (!adapterOnline) return 'The transmitter is offline.';
  if (reason === 'no_reply') return 'The receiver does not answer.';
  return 'Waiting for the receiver to answer.';  // the port has just opened
}

function setWhy(card, available, reason) {
  card.root.classList.toggle('unavailable', !available);
  card.root.dataset.available = String(available);
  card.why.hidden = available;
  card.why.textContent = available ? '' : whyUnavailable(reason);
}

// The group can be commanded while the transmitter's port is open.
function setGroupAvailable(available) {
  setWhy(group, available, undefined);
  group.status.textContent = available ? '' : 'unavailable';
  for (const button of group.buttons) button.disabled = !available;
}

function showGroup(offered) {
  if (!offered) {
    if (group) group.root.remove();
    group = null;
    return;
  }
  if (group) return;
  const root = $('group-card').content.firstElementChild.cloneNode(true);
  group = {
    root,
    status: root.querySelector('.status'),
    why: root.querySelector('.why'),
    buttons: [...root.querySelectorAll('button')],
    message: root.querySelector('.message'),
  };
  const card = group;
  for (const button of card.buttons)
    button.addEventListener('click', () => send('group', button.dataset.action, undefined, card));
  $('motors').prepend(root);
}

function setLink(live) {
  setBadge($('link'), live, 'Live', 'Reconnecting…');
}

async function send(name, action, value, card) {
  const body = value === undefined ? { action } : { action, value };
  card.message.textContent = '';
  try {
    const res = await fetch(`/api/motors/${encodeURIComponent(name)}/command`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (res.status === 401) return showLogin();
    if (!res.ok) {
      const reply = await res.json().catch(() => ({}));
      card.message.textContent = reply.error || `failed (${res.status})`;
    }
  } catch (e) {
    card.message.textContent = 'the daemon cannot be reached';
  }
}

function makeCard(motor) {
  const root = $('motor-card').content.firstElementChild.cloneNode(true);
  const card = {
    root,
    status: root.querySelector('.status'),
    why: root.querySelector('.why'),
    bar: root.querySelector('.bar'),
    fill: root.querySelector('.fill'),
    percent: root.querySelector('.percent'),
    slider: root.querySelector('input[type=range]'),
    target: root.querySelector('.target'),
    limits: [...root.querySelectorAll('.limit')],
    buttons: [...root.querySelectorAll('button')],
    message: root.querySelector('.message'),
    dragging: false,
    motor: null,  // the latest report
    shown: '',  // what it shows, as render() last had it
  };
  const name = displayName(motor.name);
  root.dataset.name = motor.name;
  root.querySelector('.name').textContent = name;
  // Every control names its motor ("Open Living room"), as a screen reader says it.
  for (const element of root.querySelectorAll('[data-label]'))
    element.setAttribute('aria-label', `${element.dataset.label} ${name}`);
  const channels = motor.channels.join(', ');
  root.querySelector('.address').textContent =
    `receiver ${motor.id}, channel${motor.channels.length > 1 ? 's' : ''} ${channels}`;
  for (const button of root.querySelectorAll('[data-action]'))
    button.addEventListener('click', () => send(motor.name, button.dataset.action, undefined, card));
  for (const button of card.limits)
    button.addEventListener('click', () => send(motor.name, 'limit', Number(button.dataset.point), card));
  // The value goes out when the slider is let go; while it is held, reports do not move it.
  card.slider.addEventListener('input', () => {
    card.dragging = true;
    showTarget(card, Number(card.slider.value));
  });
  card.slider.addEventListener('change', () => {
    card.dragging = false;
    send(motor.name, 'position', Number(card.slider.value), card);
  });
  $('motors').appendChild(root);
  cards.set(motor.name, card);
  return card;
}

// The slider's percentage beside "Go to"; null: no position known (and no thumb shown).
function showTarget(card, position) {
  const known = position !== null;
  card.target.textContent = known ? `${position} %` : '–';
  card.slider.classList.toggle('unknown', !known);
  if (known) card.slider.setAttribute('aria-valuetext', `${position} %`);
  else card.slider.setAttribute('aria-valuetext', 'no position');
}

function render(motor) {
  const card = cards.get(motor.name) || makeCard(motor);
  card.motor = motor;
  // The list is fetched anew on every (re)connection: what has not changed is left alone.
  const shown = `${connected} ${adapterOnline} ${JSON.stringify(motor)}`;
  if (card.shown === shown) return;
  card.shown = shown;
  const root = card.root;
  // Available while the receiver replies and the page is connected.
  const available = motor.replying && connected;
  // An unavailable motor's last position is no longer known: none is shown.
  const position = available && motor.position_valid ? motor.position : null;
  setWhy(card, available, motor.reason);
  root.dataset.moving = String(available && motor.moving);
  root.dataset.position = position === null ? '' : String(position);
  card.status.textContent = available ? (motor.state === 'unknown' ? '' : motor.state) : 'unavailable';
  card.fill.style.width = `${position ?? 0}%`;
  card.percent.textContent = position === null ? '–' : `${position} %`;
  card.bar.classList.toggle('unknown', position === null);
  if (position === null) {
    card.bar.removeAttribute('aria-valuenow');
    card.bar.setAttribute('aria-valuetext', 'no position');
  } else {
    card.bar.setAttribute('aria-valuenow', String(position));
    card.bar.setAttribute('aria-valuetext', `${position} %`);
  }
  if (!available) card.dragging = false;
  if (!card.dragging) {
    // With no position the slider stands at 0 with its thumb hidden: no old value shows.
    card.slider.value = String(position ?? 0);
    showTarget(card, position);
  }
  for (const button of card.limits) {
    const stored = available && motor.limit_points.includes(Number(button.dataset.point));
    button.classList.toggle('stored', stored);
    button.setAttribute('aria-pressed', String(stored));
  }
  for (const button of card.buttons) button.disabled = !available;
  card.slider.disabled = !available;
}

// "34970112332" as home apps print it: 3497-011-2332 (the long form in groups of 4-3-4-5-5).
function groupedCode(code) {
  const parts = code.length === 21 ? [4, 3, 4, 5, 5] : [4, 3, 4];
  let at = 0;
  return parts.map((n) => code.slice(at, (at += n))).join('-');
}

function showPairing(matter) {
  const section = $('matter');
  section.hidden = !matter || !$('login').hidden;
  if (!matter) return;
  section.dataset.paired = String(matter.paired);
  $('matter-unpaired').hidden = matter.paired;
  $('matter-paired').hidden = !matter.paired;
  if (matter.paired) {
    const apps = matter.fabrics === 1 ? 'one home app' : `${matter.fabrics} home apps`;
    $('matter-paired').textContent = `The motors are paired with ${apps}. To add another, ` +
      'turn on pairing mode for the bridge in a home app that has it, and use the code it shows.';
    return;
  }
  $('matter-manual').dataset.code = matter.manual;
  $('matter-manual').textContent = groupedCode(matter.manual);
  const src = `/api/matter/qr.svg?payload=${encodeURIComponent(matter.qr)}`;
  if ($('matter-qr').getAttribute('src') !== src) $('matter-qr').src = src;
}

function showLogin() {
  if (events) events.close();
  events = null;
  setLink(false);
  // Only the login until the password is given: the connection's state means nothing yet.
  $('badges').hidden = true;
  $('login').hidden = false;
  $('motors').hidden = true;
  $('matter').hidden = true;
  $('password').focus();
}

// The whole list; false when a login is wanted.
async function load() {
  const res = await fetch('/api/motors');
  if (res.status === 401) {
    showLogin();
    return false;
  }
  if (!res.ok) throw new Error(`status ${res.status}`);
  const data = await res.json();
  connected = true;
  $('badges').hidden = false;
  showGroup(data.group === true);
  setAdapter(data.adapter);
  for (const motor of data.motors) render(motor);
  showPairing(data.matter ?? null);
  return true;
}

function retry() {
  clearTimeout(retryTimer);
  retryWaitMs = Math.min(retryWaitMs ? retryWaitMs * RETRY.factor : RETRY.firstMs, RETRY.mostMs);
  retryTimer = setTimeout(start, retryWaitMs);
}

function connect() {
  if (events) events.close();
  events = new EventSource('/api/events');
  // Whatever happened while the stream was down is in the list: fetched on every (re)open.
  events.onopen = () => {
    retryWaitMs = 0;
    setLink(true);
    load().catch(() => {});
  };
  events.onmessage = (e) => {
    const message = JSON.parse(e.data);
    if (message.type === 'motor') render(message.motor);
    else if (message.type === 'adapter') setAdapter(message.adapter);
    else if (message.type === 'matter') showPairing(message.matter);
  };
  events.onerror = () => {
    // Nothing is known while the stream is down: every card unavailable, saying why.
    connected = false;
    setLink(false);
    setAdapter('offline');
    // The browser tries again by itself unless the server answered with an error status.
    if (events.readyState === EventSource.CLOSED) retry();
  };
}

async function start() {
  try {
    if (await load()) connect();
  } catch (e) {
    setLink(false);
    $('badges').hidden = false;
    retry();
  }
}

$('login').addEventListener('submit', async (e) => {
  e.preventDefault();
  $('login-error').textContent = '';
  try {
    const res = await fetch('/api/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ password: $('password').value }),
    });
    if (!res.ok) {
      $('login-error').textContent = res.status === 401 ? 'Wrong password' : `Failed (${res.status})`;
      return;
    }
    $('password').value = '';
    $('login').hidden = true;
    $('motors').hidden = false;
    start();
  } catch (err) {
    $('login-error').textContent = 'The daemon cannot be reached';
  }
});

start();
