'use strict';
// The window page: renders the program's view state and turns clicks into calls of the
// program's methods. It decides nothing about the connection itself.
//
// The desktop shells inject the bridge before this script runs (or shortly after):
//   window.velarix.call(method, args) -> Promise of the method's result
//   window.velarix.on(event, fn)      -> fn(payload) for every event of that name

// ---------------------------------------------------------------------------------------------
// Globe: a turning earth drawn on a 2D canvas from precomputed per-pixel tables.
// ---------------------------------------------------------------------------------------------
const Globe = (() => {
  const TW = 2048, TH = 1024;
  const TILT = (40 * Math.PI) / 180;
  const ROUTE_LON = 22;
  const IDLE_SPEED = 1.6;
  const HOME = { lat: 55.75, lon: 37.62 };
  const EXIT = { lat: 52.37, lon: 4.9 };
  const SPHERE = 0.766;
  const ORBIT = 0.45;
  const ARC_N = 56;
  const START_LON = 46;
  const PLANE_REST = -35, PLANE_ON = -17;

  const SEA_ASLEEP = [242, 255, 247], LAND_ASLEEP = [189, 207, 195];
  const SEA_AWAKE = [238, 255, 246], LAND_AWAKE = [72, 205, 138];
  const GRID = [0, 150, 90];
  const FONT = '"Segoe UI Variable Text", "Segoe UI Variable", "Segoe UI", system-ui, sans-serif';

  const el = (id) => document.getElementById(id);
  const globeEl = el('globe'), fx = el('fx'), hero = el('hero'), pill = el('pill'), ripple = el('ripple');
  const fxCtx = fx.getContext('2d');
  const sphereCanvas = document.createElement('canvas');
  const sphereCtx = sphereCanvas.getContext('2d');
  const motionQuery = window.matchMedia('(prefers-reduced-motion: reduce)');

  let mask = null;
  let N = 0, D = 0, dpr = 0;
  let stage = '', tunnel = 'off';
  let lon0 = START_LON;
  let wake = 0, wakeTarget = 0;
  let arc = 0;
  let planeAngle = PLANE_REST, planeVel = 0;
  let lastBase = null, palWake = null;
  let last = 0, timer = 0, started = false, needFx = false;

  // Per-size tables, one entry per drawn sphere pixel.
  let count = 0;
  let tPix, tRow, tCol, tLevel, tLatGrid, tAlpha;
  let image = null, image32 = null;
  const meridian = new Uint8Array(TW);
  const palette = new Uint32Array(64 * 2 * 64);

  const reduced = () => motionQuery.matches;
  const wrap180 = (a) => ((((a + 180) % 360) + 360) % 360) - 180;
  const mix = (a, b, t) => a + (b - a) * t;

  for (let c = 0; c < TW; c++) {
    const lon = (c / TW) * 360;
    const off = lon % 30;
    meridian[c] = off <= 0.35 || 30 - off <= 0.35 ? 1 : 0;
  }

  // Route arc: great-circle points between home and exit, lifted towards the middle.
  const unit = (p) => {
    const la = (p.lat * Math.PI) / 180, lo = (p.lon * Math.PI) / 180;
    return [Math.cos(la) * Math.sin(lo), Math.sin(la), Math.cos(la) * Math.cos(lo)];
  };
  const arcPoints = (() => {
    const a = unit(HOME), b = unit(EXIT);
    const omega = Math.acos(Math.min(1, a[0] * b[0] + a[1] * b[1] + a[2] * b[2]));
    const pts = [];
    for (let i = 0; i <= ARC_N; i++) {
      const t = i / ARC_N;
      const wa = Math.sin((1 - t) * omega) / Math.sin(omega), wb = Math.sin(t * omega) / Math.sin(omega);
      const lift = 1 + 0.3 * Math.sin(Math.PI * t);
      pts.push([0, 1, 2].map((k) => (wa * a[k] + wb * b[k]) * lift));
    }
    return pts;
  })();

  function buildPalette() {
    const w = wake;
    const sea = SEA_ASLEEP.map((v, k) => mix(v, SEA_AWAKE[k], w));
    const land = LAND_ASLEEP.map((v, k) => mix(v, LAND_AWAKE[k], w));
    const gridStrength = 0.32 * w;
    for (let L = 0; L < 64; L++) {
      const I = 0.62 + (L / 63) * 0.66;
      for (let g = 0; g < 2; g++) {
        for (let m = 0; m < 64; m++) {
          const t = m / 63;
          const rgb = [0, 1, 2].map((k) => {
            let c = mix(sea[k], land[k], t);
            if (g) c = mix(c, GRID[k], gridStrength * (1 - 0.6 * t));
            c = I <= 1 ? c * I : mix(c, 255, (I - 1) * 1.6);
            return Math.max(0, Math.min(255, Math.trunc(c)));
          });
          palette[L * 128 + g * 64 + m] = (255 << 24) | (rgb[2] << 16) | (rgb[1] << 8) | rgb[0];
        }
      }
    }
    palWake = w;
  }

  function buildTables() {
    N = Math.max(64, Math.min(560, Math.round(D * SPHERE * dpr)));
    sphereCanvas.width = sphereCanvas.height = N;
    image = sphereCtx.createImageData(N, N);
    image32 = new Uint32Array(image.data.buffer);
    const R = N / 2;
    const ll = Math.hypot(-0.48, 0.58, 0.66);
    const lx = -0.48 / ll, ly = 0.58 / ll, lz = 0.66 / ll;
    const cosT = Math.cos(TILT), sinT = Math.sin(TILT);
    const cap = N * N;
    const pix = new Int32Array(cap), row = new Int32Array(cap), col = new Int32Array(cap);
    const level = new Uint8Array(cap), latGrid = new Uint8Array(cap), alpha = new Uint8Array(cap);
    let n = 0;
    for (let y = 0; y < N; y++) {
      for (let x = 0; x < N; x++) {
        const u = (x + 0.5 - R) / R, v = (R - y - 0.5) / R;
        const r2 = u * u + v * v;
        const dist = Math.sqrt(r2) * R;
        if (dist > R + 0.5) continue;
        const z = Math.sqrt(Math.max(0, 1 - Math.min(1, r2)));
        const Y = v * cosT + z * sinT;
        const Zb = z * cosT - v * sinT;
        const lat = Math.asin(Math.max(-1, Math.min(1, Y)));
        const rlon = Math.atan2(u, Zb);
        pix[n] = y * N + x;
        row[n] = Math.max(0, Math.min(TH - 1, Math.round((0.5 - lat / Math.PI) * TH))) * TW;
        col[n] = Math.round((rlon / (2 * Math.PI)) * TW);
        const diffuse = Math.max(0, u * lx + v * ly + z * lz);
        const I = (0.8 + 0.3 * diffuse + 0.2 * Math.pow(diffuse, 28)) * (0.86 + 0.14 * z);
        level[n] = Math.max(0, Math.min(63, Math.round(((I - 0.62) / 0.66) * 63)));
        const latDeg = (lat * 180) / Math.PI;
        const off = ((latDeg % 30) + 30) % 30;
        latGrid[n] = (off <= 0.3 || 30 - off <= 0.3) && Math.abs(latDeg) < 80 ? 1 : 0;
        alpha[n] = dist <= R - 0.5 ? 255 : Math.max(0, Math.min(255, Math.round((R + 0.5 - dist) * 255)));
        n++;
      }
    }
    count = n;
    tPix = pix; tRow = row; tCol = col; tLevel = level; tLatGrid = latGrid; tAlpha = alpha;
    lastBase = null;
  }

  // Redraws the sphere picture when it turned by a texture column or the palette changed.
  // Returns whether the picture moved.
  function drawSphere() {
    if (!mask || count === 0) return false;
    const base = Math.round(((lon0 + 180) / 360) * TW);
    if (base === lastBase && palWake === wake) return false;
    if (palWake !== wake) buildPalette();
    for (let i = 0; i < count; i++) {
      const c = (tCol[i] + base) & (TW - 1);
      const land = mask[tRow[i] + c] >> 2;
      const g = meridian[c] | tLatGrid[i];
      let colour = palette[tLevel[i] * 128 + g * 64 + land];
      const a = tAlpha[i];
      if (a < 255) colour = ((colour & 0x00ffffff) | (a << 24)) >>> 0;
      image32[tPix[i]] = colour;
    }
    sphereCtx.putImageData(image, 0, 0);
    lastBase = base;
    return true;
  }

  function project(p) {
    const r = (-lon0 * Math.PI) / 180;
    const X = p[0] * Math.cos(r) + p[2] * Math.sin(r);
    const Zb = -p[0] * Math.sin(r) + p[2] * Math.cos(r);
    const v = p[1] * Math.cos(TILT) - Zb * Math.sin(TILT);
    const Rs = (D * SPHERE) / 2;
    return [D / 2 + X * Rs, D / 2 - v * Rs];
  }

  function strokePath(ctx, pts) {
    ctx.beginPath();
    ctx.moveTo(pts[0][0], pts[0][1]);
    for (let i = 1; i < pts.length; i++) ctx.lineTo(pts[i][0], pts[i][1]);
    ctx.stroke();
  }

  // A point a fractional number of segments along the projected arc.
  function along(pts, f) {
    const i = Math.min(pts.length - 2, Math.floor(f));
    const t = f - i;
    return [mix(pts[i][0], pts[i + 1][0], t), mix(pts[i][1], pts[i + 1][1], t)];
  }

  function drawRoute(ctx, now, Rs) {
    const s = Math.max(0.8, Rs / 115);
    const fade = Math.min(1, 1.6 * wake + 0.3);
    const on = tunnel === 'on';
    const complete = arc >= 1;
    const all = arcPoints.map(project);
    const pts = all.slice(0, Math.max(1, Math.round(arc * ARC_N)) + 1);
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    for (const [style, width] of [
      [`rgba(255,255,255,${0.35 * fade})`, 11],
      [`rgba(255,255,255,${0.6 * fade})`, 6.5],
      [`rgba(255,225,79,${0.55 * fade})`, 4],
    ]) {
      ctx.strokeStyle = style;
      ctx.lineWidth = width * s;
      strokePath(ctx, pts);
    }
    ctx.strokeStyle = '#075139';
    ctx.lineWidth = 2.2 * s;
    if (!on) {
      ctx.setLineDash([5 * s, 5 * s]);
      ctx.lineDashOffset = reduced() ? 0 : -now / 40;
    }
    strokePath(ctx, pts);
    ctx.setLineDash([]);
    ctx.lineDashOffset = 0;

    const exit = all[ARC_N], home = all[0];
    if (on && complete) {
      const t = reduced() ? 0.72 : (now / 2600) % 1.35;
      if (t <= 1) {
        const head = t * ARC_N, tail = Math.max(0, head - 0.28 * ARC_N);
        const stretch = [along(all, tail)];
        for (let i = Math.floor(tail) + 1; i < head; i++) stretch.push(all[i]);
        const h = along(all, head);
        stretch.push(h);
        const grad = ctx.createLinearGradient(stretch[0][0], stretch[0][1], h[0], h[1]);
        grad.addColorStop(0, 'rgba(255,225,79,0)');
        grad.addColorStop(1, 'rgba(255,225,79,1)');
        ctx.strokeStyle = grad;
        ctx.lineWidth = 3.4 * s;
        strokePath(ctx, stretch);
        ctx.fillStyle = '#FFF6C2';
        ctx.beginPath();
        ctx.arc(h[0], h[1], 2.6 * s, 0, 2 * Math.PI);
        ctx.fill();
      }
      const glow = ctx.createRadialGradient(exit[0], exit[1], 0, exit[0], exit[1], 22 * s);
      glow.addColorStop(0, `rgba(255,236,140,${0.75 * fade})`);
      glow.addColorStop(1, 'rgba(255,236,140,0)');
      ctx.fillStyle = glow;
      ctx.beginPath();
      ctx.arc(exit[0], exit[1], 22 * s, 0, 2 * Math.PI);
      ctx.fill();
    }
    dot(ctx, home, 3.6 * s, '#F2FFF7', '#075139');
    if (complete) {
      if (on && !reduced()) {
        const k = (now / 1800) % 1;
        ctx.strokeStyle = `rgba(255,225,79,${0.55 * (1 - k)})`;
        ctx.lineWidth = 1.5;
        ctx.beginPath();
        ctx.arc(exit[0], exit[1], (5 + 13 * k) * s, 0, 2 * Math.PI);
        ctx.stroke();
      }
      dot(ctx, exit, 4.4 * s, '#FFE14F', '#073C2D');
      if (on) label(ctx, exit, s, 'Амстердам');
    }
  }

  function dot(ctx, p, r, fill, outline) {
    ctx.beginPath();
    ctx.arc(p[0], p[1], r, 0, 2 * Math.PI);
    ctx.fillStyle = fill;
    ctx.fill();
    ctx.lineWidth = 2;
    ctx.strokeStyle = outline;
    ctx.stroke();
  }

  function label(ctx, p, s, text) {
    const k = Math.min(1.3, s);
    ctx.font = `600 ${Math.round(11 * k)}px ${FONT}`;
    const w = ctx.measureText(text).width + 12, h = 18 * k;
    const x = p[0] - 8 * s - w, y = p[1] - 6 * s - h;
    ctx.fillStyle = 'rgba(7,60,45,.86)';
    ctx.beginPath();
    ctx.roundRect(x, y, w, h, h / 2);
    ctx.fill();
    ctx.fillStyle = '#F2FFF7';
    ctx.textBaseline = 'middle';
    ctx.textAlign = 'left';
    ctx.fillText(text, x + 6, y + h / 2);
  }

  function drawPlane(ctx) {
    const c = D / 2;
    const radius = D * ORBIT;
    const p = ((planeAngle - 90) * Math.PI) / 180;
    const a = p + 0.07 * Math.sin(2 * p);
    const g = (3 * D) / 264, d = (1.5 * D) / 264;
    const r = radius + g * Math.sin(3 * a), dr = 3 * g * Math.cos(3 * a);
    const x = c + r * Math.cos(a) + d * Math.sin(2 * a);
    const y = c + r * Math.sin(a) + d * Math.sin(4 * a);
    const dx = dr * Math.cos(a) - r * Math.sin(a) + 2 * d * Math.cos(2 * a);
    const dy = dr * Math.sin(a) + r * Math.cos(a) + 4 * d * Math.cos(4 * a);
    const heading = Math.atan2(dy, dx) + ((4 * Math.PI) / 180) * Math.sin(5 * a);
    const h = (13 * D) / 264;
    ctx.save();
    ctx.translate(x, y);
    ctx.rotate(heading);
    const dart = () => {
      ctx.beginPath();
      ctx.moveTo(h, 0);
      ctx.lineTo(-h, -0.7 * h);
      ctx.lineTo(-0.5 * h, 0);
      ctx.lineTo(-h, 0.7 * h);
      ctx.closePath();
    };
    dart();
    ctx.fillStyle = '#FFE14F';
    ctx.fill();
    ctx.beginPath();
    ctx.moveTo(h, 0);
    ctx.lineTo(-0.5 * h, 0);
    ctx.lineTo(-h, 0.7 * h);
    ctx.closePath();
    ctx.fillStyle = '#FFC932';
    ctx.fill();
    dart();
    ctx.strokeStyle = '#073C2D';
    ctx.lineWidth = (1.5 * D) / 264;
    ctx.lineJoin = 'round';
    ctx.stroke();
    ctx.restore();
  }

  function drawFx(now) {
    const ctx = fxCtx;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, D, D);
    const c = D / 2, Rs = (D * SPHERE) / 2;
    if (mask) {
      ctx.imageSmoothingEnabled = true;
      ctx.imageSmoothingQuality = 'high';
      ctx.drawImage(sphereCanvas, c - Rs, c - Rs, 2 * Rs, 2 * Rs);
    }
    const atmo = ctx.createRadialGradient(c, c, 0.72 * Rs, c, c, Rs);
    atmo.addColorStop(0, 'rgba(0,183,106,0)');
    atmo.addColorStop(0.82, `rgba(0,183,106,${0.05 + 0.12 * wake})`);
    atmo.addColorStop(1, `rgba(0,183,106,${0.22 + 0.3 * wake})`);
    ctx.fillStyle = atmo;
    ctx.beginPath();
    ctx.arc(c, c, Rs, 0, 2 * Math.PI);
    ctx.fill();
    if (wake > 0.02) {
      ctx.strokeStyle = `rgba(242,255,247,${0.7 * wake})`;
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      ctx.arc(c, c, Rs + 0.8, 0, 2 * Math.PI);
      ctx.stroke();
    }
    if (stage === 'main' && tunnel !== 'off' && arc > 0) drawRoute(ctx, now, Rs);
    drawPlane(ctx);
  }

  function step(dt) {
    const active = stage === 'main' && tunnel !== 'off';
    if (active) {
      let diff = wrap180(ROUTE_LON - lon0);
      diff *= Math.exp(-2.4 * dt);
      lon0 = Math.abs(diff) < 0.02 ? ROUTE_LON : ROUTE_LON - diff;
    } else {
      lon0 -= IDLE_SPEED * dt;
    }
    lon0 = wrap180(lon0);

    const dw = wakeTarget - wake;
    wake += Math.sign(dw) * Math.min(Math.abs(dw), 1.4 * dt);
    if (Math.abs(wakeTarget - wake) < 0.002) wake = wakeTarget;

    if (active) {
      if (Math.abs(wrap180(ROUTE_LON - lon0)) < 3) arc = Math.min(1, arc + dt / (tunnel === 'on' ? 0.9 : 1.6));
    } else {
      arc = Math.max(0, arc - 2.5 * dt);
    }

    const flying = stage === 'main' && (tunnel === 'connecting' || tunnel === 'waiting');
    const target = flying ? 360 / 3.4 : 0;
    planeVel += (target - planeVel) * (1 - Math.exp((flying ? -3 : -2.2) * dt));
    if (!flying && planeVel < 0.5) planeVel = 0;
    planeAngle = (planeAngle + planeVel * dt) % 360;
  }

  function smooth() {
    if (stage !== 'main') return false;
    return tunnel !== 'off' || wake !== wakeTarget || arc > 0 || planeVel > 0;
  }

  function schedule() {
    if (reduced() || document.hidden || timer || !mask) return;
    timer = setTimeout(frame, smooth() ? 33 : 120);
  }

  function frame() {
    timer = 0;
    const now = performance.now();
    const dt = last ? Math.min(0.1, (now - last) / 1000) : 0;
    last = now;
    step(dt);
    const moved = drawSphere();
    if (moved || smooth() || needFx) {
      drawFx(now);
      needFx = false;
    }
    schedule();
  }

  // The end state of the current targets, drawn once (reduced motion).
  function drawStill() {
    const active = stage === 'main' && tunnel !== 'off';
    lon0 = active ? ROUTE_LON : START_LON;
    wake = wakeTarget;
    arc = active ? 1 : 0;
    planeVel = 0;
    planeAngle = tunnel === 'on' ? PLANE_ON : PLANE_REST;
    last = 0;
    drawSphere();
    drawFx(0);
    needFx = false;
  }

  function kick() {
    if (timer) clearTimeout(timer);
    timer = 0;
    needFx = true;
    if (!mask) return;
    if (reduced()) drawStill();
    else frame();
  }

  function resize() {
    const wide = window.innerWidth >= 760 && window.innerHeight >= 480;
    const side = Math.floor(Math.max(120, Math.min(hero.clientWidth, hero.clientHeight - pill.offsetHeight - 6, wide ? 560 : 330)));
    const ratio = Math.min(2, window.devicePixelRatio || 1);
    if (side === D && ratio === dpr) return;
    D = side;
    dpr = ratio;
    globeEl.style.setProperty('--d', `${side}px`);
    fx.width = fx.height = Math.round(side * ratio);
    buildTables();
    if (mask) kick();
  }

  function loadMask() {
    if (!window.VELARIX_EARTH_MASK) return;
    const img = new Image();
    img.onload = () => {
      const c = document.createElement('canvas');
      c.width = TW;
      c.height = TH;
      const ctx = c.getContext('2d', { willReadFrequently: true });
      ctx.drawImage(img, 0, 0, TW, TH);
      const rgba = ctx.getImageData(0, 0, TW, TH).data;
      const m = new Uint8Array(TW * TH);
      for (let i = 0; i < m.length; i++) m[i] = rgba[i * 4];
      c.width = c.height = 0;
      mask = m;
      kick();
    };
    img.src = window.VELARIX_EARTH_MASK;
  }

  function set(newStage, newTunnel) {
    const prevStage = stage, prevTunnel = tunnel;
    stage = newStage;
    tunnel = newStage === 'main' ? newTunnel || 'off' : 'off';
    wakeTarget = tunnel === 'on' ? 1 : tunnel === 'off' ? 0 : 0.45;
    if (!started) {
      started = true;
      if (tunnel !== 'off') {
        lon0 = ROUTE_LON;
        wake = wakeTarget;
        arc = tunnel === 'on' ? 1 : 0.35;
        if (tunnel === 'on') planeAngle = PLANE_ON;
      }
    } else if (tunnel === 'on' && prevTunnel !== 'on' && stage === prevStage && !reduced()) {
      ripple.classList.remove('go');
      void ripple.offsetWidth;
      ripple.classList.add('go');
    }
    needFx = true;
    kick();
  }

  new ResizeObserver(resize).observe(hero);
  motionQuery.addEventListener('change', kick);
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      if (timer) clearTimeout(timer);
      timer = 0;
    } else {
      kick();
    }
  });
  resize();
  loadMask();

  // Read-only view of the module's state, for tests and measurements.
  const snapshot = () => ({ stage, tunnel, lon0, wake, wakeTarget, arc, planeAngle, planeVel,
    pending: timer !== 0, maskLoaded: mask !== null, N, D, dpr });

  return { set, snapshot };
})();
window.VelarixGlobe = Globe;

// ---------------------------------------------------------------------------------------------
// The page.
// ---------------------------------------------------------------------------------------------
(() => {
  const $ = (id) => document.getElementById(id);
  let current = null;
  let isDemo = false;
  let demo = null;

  const OPTION_TEXT = { ghost: 'Быстрый (UDP)', xray: 'Стабильный (TCP)' };
  const MODE_HINT = { '': 'Подбирается сам', ghost: 'Максимальная скорость', xray: 'Чуть медленнее, но ровнее' };
  const TUNNEL_LOOK = {
    off: { status: 'Не подключено', sub: 'Маршрут готов', hint: 'Одно нажатие — и ты в сети', toggle: 'Подключить', cls: 'btn big', action: 'connect' },
    connecting: { status: 'Подключаемся…', sub: 'Строим маршрут до Европы', hint: 'Прокладываем маршрут…', toggle: 'Отключить', cls: 'btn big stop', action: 'disconnect' },
    waiting: { status: 'Переподключаемся…', sub: 'Связь прервалась, восстанавливаем', hint: 'Восстанавливаем маршрут…', toggle: 'Отключить', cls: 'btn big stop', action: 'disconnect' },
    on: { status: 'Подключено', sub: 'Трафик идёт через VELARIX', hint: 'Ты в сети · маршрут через Европу', toggle: 'Отключить', cls: 'btn big stop', action: 'disconnect' },
  };

  function bridge() {
    const b = window.velarix;
    return b && typeof b.call === 'function' && typeof b.on === 'function' ? b : null;
  }

  // The one way the page reaches the program (or, in demo mode, its imitation).
  function call(method, ...args) {
    if (isDemo) return demo.call(method, args);
    const b = bridge();
    if (!b) return Promise.reject(new Error('bridge not ready'));
    return b.call(method, args);
  }
  const fire = (method, ...args) => { call(method, ...args).catch(() => {}); };

  function screenTexts(stage, tunnel, email) {
    if (stage === 'login') {
      return { label: 'Вход', status: 'Войти в VELARIX', sub: 'Тот же email, что в приложении на телефоне', hint: 'Пришлём код на почту' };
    }
    if (stage === 'code') {
      return { label: 'Вход', status: 'Код из письма', sub: `Отправили на ${email || 'почту'}`, hint: 'Письмо может прийти через минуту' };
    }
    const look = TUNNEL_LOOK[tunnel] || TUNNEL_LOOK.off;
    return { label: 'Состояние подключения', status: look.status, sub: look.sub, hint: look.hint };
  }

  function render(s) {
    current = s;
    const stage = s.stage || '';
    const tunnel = s.tunnel || 'off';
    const main = stage === 'main';
    document.body.dataset.stage = stage;
    document.body.dataset.tunnel = main ? tunnel : 'off';

    for (const id of ['login', 'code', 'main']) $(id).hidden = id !== stage;

    $('version').textContent = s.version || '';
    const account = $('account');
    account.hidden = !(main && s.email);
    account.textContent = s.email || '';
    account.title = s.email || '';

    for (const node of document.querySelectorAll('button, input')) {
      node.disabled = node.id === 'journal' ? false : !!s.busy;
    }

    const texts = screenTexts(stage, tunnel, s.email);
    let caption = texts.hint, captionClass = '';
    if (s.error) {
      caption = s.error;
      captionClass = 'err';
    } else if (s.message) {
      caption = s.message;
      captionClass = tunnel === 'waiting' || !main ? 'warn' : '';
    }
    $('status-label').textContent = texts.label;
    $('status').textContent = texts.status;
    $('status-sub').textContent = texts.sub;

    if (main) {
      const look = TUNNEL_LOOK[tunnel] || TUNNEL_LOOK.off;
      const toggle = $('toggle');
      $('toggle-text').textContent = look.toggle;
      toggle.className = look.cls;
      toggle.dataset.action = look.action;

      $('autostart').checked = !!s.autostart;
      const select = $('protocol');
      select.querySelector('option[value="xray"]').hidden = !s.xrayReady;
      const protocol = s.protocol || '';
      if (document.activeElement !== select) select.value = protocol;
      $('protocol-sub').textContent = tunnel === 'on' && s.transport
        ? `Сейчас: ${OPTION_TEXT[s.transport] || s.transport}`
        : MODE_HINT[protocol] ?? MODE_HINT[''];
    }

    const pill = $('pill');
    pill.textContent = caption;
    pill.className = captionClass ? `pill ${captionClass}` : 'pill';

    const notice = $('notice');
    const n = s.notice;
    notice.hidden = !(n && main);
    if (n) {
      notice.dataset.kind = n.kind || '';
      $('notice-title').textContent = n.title || '';
      $('notice-text').textContent = n.text || '';
      $('notice-go').textContent = n.action || '';
    }

    Globe.set(stage, tunnel);
  }

  function toggleConnection() {
    fire($('toggle').dataset.action === 'connect' ? 'Connect' : 'Disconnect');
  }

  // ------------------------------------------------------------------ demo imitation of App
  function makeDemo(preset) {
    const SAMPLE_EMAIL = 'captain@example.com';
    const base = {
      version: '0.1.7', stage: 'main', email: SAMPLE_EMAIL, autostart: true, tunnel: 'off', busy: false,
      message: '', error: '', notice: null, protocol: '', transport: '', xrayReady: true,
    };
    const presets = {
      login: { stage: 'login', email: '' },
      code: { stage: 'code' },
      off: {},
      connecting: { tunnel: 'connecting' },
      waiting: { tunnel: 'waiting', message: 'Сеть пропала — переподключаемся' },
      on: { tunnel: 'on' },
      error: { error: 'Не удалось подключиться. Проверь интернет и попробуй ещё раз.' },
      update: {
        notice: {
          kind: 'update',
          title: 'Капитан, на горизонте апдейт! 🧭',
          text: 'Вышла новая версия VELARIX для компьютера. Установите её поверх — вход и настройки сохранятся.',
          action: 'Скачать 0.1.9',
        },
      },
    };
    const state = { ...base, ...(presets[preset] || {}) };
    let pending = 0;
    const copy = () => JSON.parse(JSON.stringify(state));
    const change = (patch) => { Object.assign(state, patch); render(copy()); };
    const cancel = () => { if (pending) clearTimeout(pending); pending = 0; };
    const transportFor = () => (state.protocol === 'xray' ? 'xray' : 'ghost');
    const methods = {
      GetState: () => copy(),
      RequestCode: (email) => change({ stage: 'code', email: email || SAMPLE_EMAIL, error: '' }),
      VerifyCode: () => change({ stage: 'main', tunnel: 'off', message: '', error: '' }),
      BackToLogin: () => change({ stage: 'login' }),
      Connect: () => {
        cancel();
        change({ tunnel: 'connecting' });
        pending = setTimeout(() => { pending = 0; change({ tunnel: 'on', transport: transportFor() }); }, 2400);
      },
      Disconnect: () => { cancel(); change({ tunnel: 'off' }); },
      Logout: () => { cancel(); change({ stage: 'login', tunnel: 'off' }); },
      SetAutostart: (on) => change({ autostart: !!on }),
      SetProtocol: (mode) => change({ protocol: mode, transport: state.tunnel === 'on' ? (mode === 'xray' ? 'xray' : 'ghost') : '' }),
      OpenLog: () => change({ message: 'Журнал откроется в Блокноте (демо)' }),
      OpenNotice: () => change({ notice: null }),
      DismissNotice: () => change({ notice: null }),
      Refresh: () => {},
    };
    return {
      start: () => render(copy()),
      call: (method, args) => {
        const fn = methods[method];
        return fn ? Promise.resolve(fn(...(args || [])) ?? null) : Promise.reject(new Error(`unknown method ${method}`));
      },
    };
  }

  // ------------------------------------------------------------------ wiring
  $('login-form').addEventListener('submit', (e) => { e.preventDefault(); fire('RequestCode', $('email').value.trim()); });
  $('code-form').addEventListener('submit', (e) => { e.preventDefault(); fire('VerifyCode', $('code-input').value.trim()); });
  $('back').addEventListener('click', () => fire('BackToLogin'));
  $('logout').addEventListener('click', () => fire('Logout'));
  $('autostart').addEventListener('change', (e) => fire('SetAutostart', e.target.checked));
  $('protocol').addEventListener('change', (e) => { fire('SetProtocol', e.target.value); e.target.blur(); });
  $('journal').addEventListener('click', () => fire('OpenLog'));
  $('notice-go').addEventListener('click', () => fire('OpenNotice'));
  $('notice-close').addEventListener('click', () => fire('DismissNotice'));
  $('toggle').addEventListener('click', toggleConnection);
  $('globe').addEventListener('click', () => {
    if (!current || current.stage !== 'main' || current.busy) return;
    toggleConnection();
  });
  window.addEventListener('focus', () => { if (!isDemo && bridge()) fire('Refresh'); });

  function boot(waited) {
    const params = new URLSearchParams(window.location.search);
    const b = bridge();
    if (b && !params.has('state')) {
      b.on('state', render);
      b.call('GetState', []).then((s) => {
        if (s && s.email) $('email').value = s.email;
        if (s) render(s);
      }).catch(() => {});
      return;
    }
    if (params.has('state') || window.location.protocol === 'file:') {
      isDemo = true;
      demo = makeDemo(params.get('state') || 'off');
      demo.start();
      return;
    }
    setTimeout(() => boot(waited + 50), 50);
  }
  boot(0);
})();
