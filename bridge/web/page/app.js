'use strict';
// The motors of ravlo bridge: the list from /api/motors, every change from /api/events, the
// buttons and the slider as POSTs to /api/motors/<name>/command. Reconnects by itself. With
// the daemon's group: true an All card comes first: Open, Stop and Close for every receiver
// (/api/motors/group/command); the group reports nothing, so it shows no position.

const cards = new Map();  // motor name -> its card's elements
let group = null;  // the All card's elements, while the daemon offers the group
let events = null;
let retryTimer = null;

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
  setBadge($('adapter'), state === 'online', 'Transmitter online', 'Transmitter offline');
  if (group) setGroupAvailable(state === 'online');
}

// The group can be commanded while the transmitter's port is open.
function setGroupAvailable(available) {
  group.root.classList.toggle('unavailable', !available);
  group.root.dataset.available = String(available);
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
    bar: root.querySelector('.bar'),
    fill: root.querySelector('.fill'),
    percent: root.querySelector('.percent'),
    slider: root.querySelector('input[type=range]'),
    target: root.querySelector('.target'),
    limits: [...root.querySelectorAll('.limit')],
    buttons: [...root.querySelectorAll('button')],
    message: root.querySelector('.message'),
    dragging: false,
  };
  root.dataset.name = motor.name;
  root.querySelector('.name').textContent = displayName(motor.name);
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
    card.target.textContent = card.slider.value;
  });
  card.slider.addEventListener('change', () => {
    card.dragging = false;
    send(motor.name, 'position', Number(card.slider.value), card);
  });
  $('motors').appendChild(root);
  cards.set(motor.name, card);
  return card;
}

function render(motor) {
  const card = cards.get(motor.name) || makeCard(motor);
  const root = card.root;
  root.classList.toggle('unavailable', !motor.available);
  root.dataset.available = String(motor.available);
  root.dataset.moving = String(motor.moving);
  root.dataset.position = motor.position_valid ? String(motor.position) : '';
  let status = 'unavailable';
  if (motor.available) status = motor.moving ? 'moving' : motor.position_valid ? 'stopped' : 'no position';
  card.status.textContent = status;
  const position = motor.position_valid ? motor.position : 0;
  card.fill.style.width = `${position}%`;
  card.percent.textContent = motor.position_valid ? `${motor.position} %` : '–';
  card.bar.setAttribute('aria-valuenow', String(position));
  if (!card.dragging && motor.position_valid) {
    card.slider.value = String(motor.position);
    card.target.textContent = String(motor.position);
  }
  for (const button of card.limits) {
    const stored = motor.limit_points.includes(Number(button.dataset.point));
    button.classList.toggle('stored', stored);
    button.setAttribute('aria-pressed', String(stored));
  }
  for (const button of card.buttons) button.disabled = !motor.available;
  card.slider.disabled = !motor.available;
}

function showLogin() {
  if (events) events.close();
  events = null;
  setLink(false);
  $('login').hidden = false;
  $('motors').hidden = true;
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
  showGroup(data.group === true);
  setAdapter(data.adapter);
  for (const motor of data.motors) render(motor);
  return true;
}

function retry() {
  clearTimeout(retryTimer);
  retryTimer = setTimeout(start, 2000);
}

function connect() {
  if (events) events.close();
  events = new EventSource('/api/events');
  // Whatever happened while the stream was down is in the list: fetched on every (re)open.
  events.onopen = () => {
    setLink(true);
    load().catch(() => {});
  };
  events.onmessage = (e) => {
    const message = JSON.parse(e.data);
    if (message.type === 'motor') render(message.motor);
    else if (message.type === 'adapter') setAdapter(message.adapter);
  };
  events.onerror = () => {
    setLink(false);
    setAdapter('offline');
    for (const card of cards.values()) {
      card.root.classList.add('unavailable');
      card.root.dataset.available = 'false';
      card.status.textContent = 'unavailable';
    }
    // The browser tries again by itself unless the server answered with an error status.
    if (events.readyState === EventSource.CLOSED) retry();
  };
}

async function start() {
  try {
    if (await load()) connect();
  } catch (e) {
    setLink(false);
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
