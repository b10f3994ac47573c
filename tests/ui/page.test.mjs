// The window page against its demo imitation and against a scripted bridge: every screen's
// texts, classes and button action, and the render rules that protect the user's input.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FRONTEND, launchBrowser, screenshot, staticServer } from './lib.mjs';

let browser, server;
before(async () => { browser = await launchBrowser(); server = await staticServer(); });
after(async () => { await browser?.close(); await server?.close(); });

async function openPage(query, { viewport = { width: 400, height: 700 } } = {}) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.setViewportSize(viewport);
  await page.goto(`${server.url}/${query}`);
  return { page, errors };
}

// What a page shows, read in one go.
const look = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  const shown = ['login', 'code', 'main'].filter((id) => !$(id).hidden);
  return {
    stage: document.body.dataset.stage,
    tunnel: document.body.dataset.tunnel,
    shown,
    label: $('status-label').textContent,
    status: $('status').textContent,
    sub: $('status-sub').textContent,
    pill: $('pill').textContent,
    pillClass: $('pill').className,
    toggle: $('toggle-text').textContent,
    toggleClass: $('toggle').className,
    action: $('toggle').dataset.action,
    notice: !$('notice').hidden,
    account: $('account').hidden ? null : $('account').textContent,
  };
});

const MAIN = { stage: 'main', label: 'Состояние подключения', shown: ['main'] };
const OFF_BUTTON = { toggle: 'Подключить', toggleClass: 'btn big', action: 'connect' };
const STOP_BUTTON = { toggle: 'Отключить', toggleClass: 'btn big stop', action: 'disconnect' };
const PRESETS = {
  login: { stage: 'login', tunnel: 'off', shown: ['login'], label: 'Вход', status: 'Войти в VELARIX',
    sub: 'Тот же email, что в приложении на телефоне', pill: 'Пришлём код на почту', pillClass: 'pill', notice: false, account: null },
  code: { stage: 'code', tunnel: 'off', shown: ['code'], label: 'Вход', status: 'Код из письма',
    sub: 'Отправили на captain@example.com', pill: 'Письмо может прийти через минуту', pillClass: 'pill', account: null },
  off: { ...MAIN, ...OFF_BUTTON, tunnel: 'off', status: 'Не подключено', sub: 'Маршрут готов',
    pill: 'Одно нажатие — и ты в сети', pillClass: 'pill', notice: false, account: 'captain@example.com' },
  connecting: { ...MAIN, ...STOP_BUTTON, tunnel: 'connecting', status: 'Подключаемся…',
    sub: 'Строим маршрут до Европы', pill: 'Прокладываем маршрут…', pillClass: 'pill' },
  waiting: { ...MAIN, ...STOP_BUTTON, tunnel: 'waiting', status: 'Переподключаемся…',
    sub: 'Связь прервалась, восстанавливаем', pill: 'Сеть пропала — переподключаемся', pillClass: 'pill warn' },
  on: { ...MAIN, ...STOP_BUTTON, tunnel: 'on', status: 'Подключено', sub: 'Трафик идёт через VELARIX',
    pill: 'Ты в сети · маршрут через Европу', pillClass: 'pill' },
  error: { ...MAIN, ...OFF_BUTTON, tunnel: 'off', status: 'Не подключено',
    pill: 'Не удалось подключиться. Проверь интернет и попробуй ещё раз.', pillClass: 'pill err' },
  update: { ...MAIN, ...OFF_BUTTON, tunnel: 'off', status: 'Не подключено', notice: true },
};

describe('demo presets', () => {
  for (const [preset, want] of Object.entries(PRESETS)) {
    test(`"${preset}" renders its screen`, async () => {
      const { page, errors } = await openPage(`?state=${preset}`);
      const got = await look(page);
      for (const key of Object.keys(want)) assert.deepEqual(got[key], want[key], `${preset}: ${key}`);
      await page.waitForTimeout(300); // let the globe draw
      await screenshot(page, `preset-${preset}-400x700`);
      await page.setViewportSize({ width: 1200, height: 800 });
      await page.waitForTimeout(300);
      await screenshot(page, `preset-${preset}-1200x800`);
      if (preset === 'update') {
        assert.equal(await page.getAttribute('#notice', 'data-kind'), 'update');
        assert.equal(await page.textContent('#notice-title'), 'Капитан, на горизонте апдейт! 🧭');
        assert.equal(await page.textContent('#notice-go'), 'Скачать 0.1.9');
        await page.click('#notice-close');
        assert.equal(await page.isHidden('#notice'), true, 'DismissNotice removes the banner');
      }
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test('opened as a local file the page runs the demo', async () => {
    const page = await browser.context.newPage();
    await page.goto(`file://${FRONTEND}/index.html`);
    await page.waitForFunction(() => document.querySelector('section:not([hidden])'));
    const got = await look(page);
    for (const key of Object.keys(PRESETS.off)) assert.deepEqual(got[key], PRESETS.off[key], key);
    await page.click('#journal');
    assert.equal(await page.textContent('#pill'), 'Журнал откроется в Блокноте (демо)');
    await page.close();
  });

  test('the main button and the forms drive the scripted methods', async () => {
    const { page } = await openPage('?state=login');
    await page.fill('#email', '  sailor@example.com  ');
    await page.click('#login-form button[type=submit]');
    assert.equal(await page.textContent('#status-sub'), 'Отправили на sailor@example.com');
    await page.click('#back');
    assert.equal((await look(page)).stage, 'login');
    await page.click('#login-form button[type=submit]');
    await page.fill('#code-input', '123456');
    await page.click('#code-form button[type=submit]');
    assert.deepEqual((await look(page)).shown, ['main']);

    await page.click('#toggle');
    assert.equal((await look(page)).tunnel, 'connecting');
    await page.click('#toggle'); // its action is now "disconnect"
    assert.equal((await look(page)).tunnel, 'off');
    await page.click('#globe'); // the globe does what the button would
    assert.equal((await look(page)).tunnel, 'connecting');
    await page.waitForFunction(() => document.body.dataset.tunnel === 'on', null, { timeout: 5000 });
    assert.equal(await page.textContent('#protocol-sub'), 'Сейчас: Быстрый (UDP)');
    await page.click('#logout');
    assert.equal((await look(page)).stage, 'login');
    await page.close();
  });
});

// A scripted bridge in place of the program: records calls, lets the test send "state".
const FAKE_BRIDGE = `
  window.__calls = [];
  window.__listeners = [];
  window.velarix = {
    call(method, args) {
      window.__calls.push([method, args]);
      return Promise.resolve(method === 'GetState' ? window.__initial || null : null);
    },
    on(event, fn) { if (event === 'state') window.__listeners.push(fn); },
  };
  window.__emit = (s) => window.__listeners.forEach((fn) => fn(s));
`;
const BASE = { version: '0.1.18', stage: 'main', email: 'a@b.c', autostart: false, tunnel: 'off', busy: false,
  message: '', error: '', notice: null, protocol: '', transport: '', xrayReady: true };

async function bridgedPage(initial = BASE) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 400, height: 700 });
  await page.addInitScript(`window.__initial = ${JSON.stringify(initial)};${FAKE_BRIDGE}`);
  await page.goto(`${server.url}/`);
  await page.waitForFunction(() => window.__listeners.length === 1 && document.body.dataset.stage === 'main' || document.querySelector('section:not([hidden])'));
  const emit = (patch) => page.evaluate((s) => window.__emit(s), { ...BASE, ...patch });
  const calls = () => page.evaluate(() => window.__calls.filter(([m]) => m !== 'GetState'));
  return { page, emit, calls };
}

describe('render rules', () => {
  test('start-up renders GetState and subscribes to "state"', async () => {
    const { page, emit } = await bridgedPage({ ...BASE, stage: 'login', email: 'me@example.com' });
    assert.equal(await page.inputValue('#email'), 'me@example.com');
    assert.equal((await look(page)).stage, 'login');
    await emit({ tunnel: 'on' });
    assert.equal((await look(page)).status, 'Подключено');
    await page.close();
  });

  test('busy disables every button and input except the journal', async () => {
    const { page, emit, calls } = await bridgedPage();
    await emit({ busy: true });
    const controls = await page.$$eval('button, input', (els) => els.map((e) => [e.id || e.textContent.trim(), e.disabled]));
    for (const [name, disabled] of controls) assert.equal(disabled, name !== 'journal', `${name} disabled=${disabled}`);
    assert.equal(await page.isDisabled('#protocol'), false, 'the protocol select stays usable');
    await page.click('#globe', { force: true });
    await page.click('#journal');
    assert.deepEqual(await calls(), [['OpenLog', []]], 'the globe does nothing while busy');
    await emit({ busy: false });
    assert.equal(await page.isDisabled('#toggle'), false);
    await page.close();
  });

  test('a state does not change the protocol while the select has focus', async () => {
    const { page, emit, calls } = await bridgedPage();
    await emit({ protocol: 'ghost' });
    await page.focus('#protocol');
    await emit({ protocol: 'xray' });
    assert.equal(await page.inputValue('#protocol'), 'ghost');
    await page.selectOption('#protocol', '');
    assert.deepEqual(await calls(), [['SetProtocol', ['']]]);
    assert.equal(await page.evaluate(() => document.activeElement.id), '', 'the select loses focus after a change');
    await emit({ protocol: 'xray' });
    assert.equal(await page.inputValue('#protocol'), 'xray');
    await page.close();
  });

  test('protocol sub-line and the fallback option', async () => {
    const { page, emit } = await bridgedPage();
    const cases = [
      [{ tunnel: 'on', transport: 'xray', protocol: '' }, 'Сейчас: Стабильный (TCP)'],
      [{ tunnel: 'on', transport: 'ghost', protocol: 'xray' }, 'Сейчас: Быстрый (UDP)'],
      [{ tunnel: 'connecting', protocol: 'ghost' }, 'Максимальная скорость'],
      [{ tunnel: 'on', transport: '', protocol: 'xray' }, 'Чуть медленнее, но ровнее'],
      [{ tunnel: 'off', protocol: '' }, 'Подбирается сам'],
    ];
    for (const [patch, want] of cases) {
      await emit(patch);
      assert.equal(await page.textContent('#protocol-sub'), want, JSON.stringify(patch));
    }
    await emit({ xrayReady: false, protocol: 'xray' });
    assert.equal(await page.$eval('#protocol option[value="xray"]', (o) => o.hidden), true);
    assert.equal(await page.inputValue('#protocol'), 'xray', 'a saved choice still selects the hidden option');
    await emit({ xrayReady: true });
    assert.equal(await page.$eval('#protocol option[value="xray"]', (o) => o.hidden), false);
    await page.close();
  });

  test('caption classes and the notice follow the stage', async () => {
    const { page, emit } = await bridgedPage();
    const notice = { kind: 'update', title: 'T', text: 'X', action: 'A' };
    const cases = [
      [{ stage: 'login', message: 'Войдите ещё раз', notice }, 'Войдите ещё раз', 'pill warn', false],
      [{ stage: 'code', message: 'Код отправлен на a@b.c' }, 'Код отправлен на a@b.c', 'pill warn', false],
      [{ tunnel: 'on', message: 'm' }, 'm', 'pill', false],
      [{ tunnel: 'waiting', message: 'm', notice }, 'm', 'pill warn', true],
      [{ tunnel: 'on', message: 'm', error: 'e' }, 'e', 'pill err', false],
      [{ stage: 'login', error: 'Введите email' }, 'Введите email', 'pill err', false],
    ];
    for (const [patch, text, cls, noticeShown] of cases) {
      await emit(patch);
      const got = await look(page);
      assert.deepEqual([got.pill, got.pillClass, got.notice], [text, cls, noticeShown], JSON.stringify(patch));
    }
    await page.close();
  });

  test('missing fields take their defaults', async () => {
    const { page } = await bridgedPage();
    await page.evaluate(() => window.__emit({ stage: 'main' }));
    const got = await look(page);
    assert.deepEqual([got.tunnel, got.status, got.action, got.account], ['off', 'Не подключено', 'connect', null]);
    assert.equal(await page.inputValue('#protocol'), '');
    assert.equal(await page.textContent('#protocol-sub'), 'Подбирается сам');
    await page.close();
  });

  test('clicks become calls with their arguments', async () => {
    const { page, emit, calls } = await bridgedPage();
    await page.click('#autostart');
    await page.click('#toggle');
    await emit({ tunnel: 'on' });
    await page.click('#toggle');
    await emit({ stage: 'login' });
    await page.fill('#email', '  x@y.z ');
    await page.press('#email', 'Enter');
    await emit({ stage: 'code' });
    await page.fill('#code-input', ' 42 ');
    await page.click('#code-form button[type=submit]');
    assert.deepEqual(await calls(), [
      ['SetAutostart', [true]], ['Connect', []], ['Disconnect', []], ['RequestCode', ['x@y.z']], ['VerifyCode', ['42']],
    ]);
    await page.close();
  });
});
