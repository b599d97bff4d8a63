// ---------------------------------------------------------------------------
// Прямое соединение с агентом. Ничто от него не зависит: не поднялось или
// упало — картинка и ввод идут через сокет.

let пир = null;
let канал = null;        // надёжный упорядоченный "tandro"
let быстрый = null;      // неупорядоченный без повторов "tandro-fast", только видео
let прямое = '';         // что сказать о прямом соединении в статистике
let rtcGot = 0;          // посылок пришло каналами
let rtcSent = 0;         // событий ввода ушло каналом
let битыхКадров = 0;
let целыхКадров = 0;
let куски = [];          // надёжный канал: куски собираемой посылки
const кадры = new Map(); // быстрый канал: номер кадра -> { части, всего, собрано }
let опорныйПрошен = -Infinity;
let поколение = 0;       // растёт при каждом сносе: запоздавший старт не оживит старое

const ЖДАТЬ_ОТВЕТА = 15000;
const БЕЗ_ОТВЕТА = 'нет ответа, работаем без него';
const ЗАПАСНОЙ_STUN = [{ urls: 'stun:stun.cloudflare.com:3478' }];

function склеить(части) {
  let всего = 0;
  for (const ч of части) всего += ч.length;
  const итог = new Uint8Array(всего);
  let п = 0;
  for (const ч of части) {
    итог.set(ч, п);
    п += ч.length;
  }
  return итог.buffer;
}

async function startRtc() {
  const моё = ++поколение;
  try {
    // Список берётся при каждом старте: у ретранслятора истекают пароли.
    let серверы = ЗАПАСНОЙ_STUN;
    try {
      const ответ = await fetch('/api/ice', { cache: 'no-store' });
      if (ответ.ok) серверы = await ответ.json();
    } catch (e) {
      console.warn('[rtc] настройки не получены, беру запасной STUN:', e);
    }
    if (моё !== поколение) return;

    const pc = new RTCPeerConnection({ iceServers: серверы });
    пир = pc;

    const ch = pc.createDataChannel('tandro');
    ch.binaryType = 'arraybuffer';
    канал = ch;
    ch.onopen = () => {
      if (канал !== ch) return;
      прямое = 'открыт';
      console.log('[rtc] канал данных открыт');
      describePath();
      // Посылки двух дорог могли разминуться: просим картинку целиком.
      askRefresh();
    };
    ch.onclose = () => {
      if (канал !== ch) return;
      прямое = 'канал закрыт';
      console.log('[rtc] канал закрыт, всё вернулось через посредника');
      куски = [];
      askRefresh();
    };
    ch.onmessage = (e) => { if (канал === ch) приниматьНадёжно(e.data); };

    const fast = pc.createDataChannel('tandro-fast', { ordered: false, maxRetransmits: 0 });
    fast.binaryType = 'arraybuffer';
    быстрый = fast;
    fast.onopen = () => { if (быстрый === fast) console.log('[rtc] быстрый канал открыт'); };
    fast.onclose = () => {
      if (быстрый !== fast) return;
      console.log('[rtc] быстрый канал закрыт');
      кадры.clear();
    };
    fast.onmessage = (e) => { if (быстрый === fast) приниматьБыстро(e.data); };

    pc.onicecandidate = (e) => {
      if (пир !== pc || !e.candidate || !e.candidate.candidate) return;
      send({ t: 'rtc-ice', candidate: e.candidate.toJSON() });
    };
    pc.onconnectionstatechange = () => {
      if (пир !== pc) return;
      console.log('[rtc] состояние:', pc.connectionState);
      if (pc.connectionState !== 'connected') прямое = pc.connectionState;
    };

    const предложение = await pc.createOffer();
    await pc.setLocalDescription(предложение);
    if (пир !== pc) return;
    send({ t: 'rtc-offer', sdp: предложение.sdp });
    прямое = 'договариваемся';
    // Агент может не ответить вовсе (свой сервер агента предложений не
    // понимает): тогда так и говорим, а не договариваемся вечно.
    setTimeout(() => {
      if (пир === pc && прямое === 'договариваемся') прямое = БЕЗ_ОТВЕТА;
    }, ЖДАТЬ_ОТВЕТА);
  } catch (e) {
    if (моё !== поколение) return;
    console.warn('[rtc] прямое соединение не начато:', e);
    прямое = 'недоступно';
  }
}

// Надёжный канал: [флаги][кусок]; бит 1 — первый кусок посылки, бит 0 — последний.
function приниматьНадёжно(данные) {
  const б = new Uint8Array(данные);
  if (б.length === 0) return;
  const флаги = б[0];
  // Агент может бросить посылку на полпути, когда канал занят: без бита
  // начала хвост одной посылки прилип бы к следующей.
  if (флаги & 2) куски = [];
  куски.push(б.subarray(1));
  if (флаги & 1) {
    const посылка = склеить(куски);
    куски = [];
    rtcGot++;
    вОчередь(посылка, номерСокета, 'посылка из канала не разобралась:', askRefresh);
  }
}

// Быстрый канал: [номер кадра u16 LE][номер куска][кусков всего][кусок].
function приниматьБыстро(данные) {
  const б = new Uint8Array(данные);
  if (б.length <= 4) return;
  const номер = б[0] | (б[1] << 8);
  const индекс = б[2];
  const всего = б[3];
  if (всего === 0 || индекс >= всего) return;
  let кадр = кадры.get(номер);
  if (!кадр) {
    // Агент шлёт кадры один за другим: недособранный старый уже не сложится.
    if (кадры.size) {
      битыхКадров += кадры.size;
      кадры.clear();
      просимОпорный();
    }
    кадр = { части: new Array(всего), всего, собрано: 0 };
    кадры.set(номер, кадр);
  }
  if (индекс >= кадр.всего || кадр.части[индекс]) return;   // повторы бывают
  кадр.части[индекс] = б.subarray(4);
  кадр.собрано++;
  if (кадр.собрано === кадр.всего) {
    кадры.delete(номер);
    целыхКадров++;
    rtcGot++;
    вОчередь(склеить(кадр.части), номерСокета, 'видео из быстрого канала не разобралось:', просимОпорный);
  }
}

// Потерянное видео чинится опорным кадром, а не полной картинкой: полный
// JPEG всего экрана сделал бы плохую дорогу ещё хуже.
function просимОпорный() {
  const т = сейчас();
  if (т - опорныйПрошен < 500) return;
  опорныйПрошен = т;
  sendInput({ t: 'keyframe' });
}

async function describePath() {
  const pc = пир;
  if (!pc) return;
  try {
    const отчёт = await pc.getStats();
    let пара = null;
    отчёт.forEach((з) => {
      if (з.type === 'candidate-pair' && (з.nominated || з.state === 'succeeded')) пара = з;
    });
    if (!пара || пир !== pc) return;
    const свой = отчёт.get(пара.localCandidateId);
    const чужой = отчёт.get(пара.remoteCandidateId);
    const черезРетранслятор = (свой && свой.candidateType === 'relay') ||
      (чужой && чужой.candidateType === 'relay');
    прямое = черезРетранслятор ? 'через ретранслятор' : 'напрямую';
  } catch (e) {
    /* путь не узнали — оставляем, что было */
  }
}

function onSignal(сообщение) {
  const pc = пир;
  if (!pc) return;
  if (сообщение.t === 'rtc-answer') {
    pc.setRemoteDescription({ type: 'answer', sdp: String(сообщение.sdp) }).then(
      () => console.log('[rtc] ответ агента принят'),
      (e) => console.warn('[rtc] ответ агента не принят:', e));
  } else if (сообщение.t === 'rtc-ice' && сообщение.candidate) {
    pc.addIceCandidate(сообщение.candidate).catch(
      (e) => console.warn('[rtc] кандидат агента не принят:', e));
  }
}

function stopRtc() {
  поколение++;
  if (пир) {
    try { пир.close(); } catch (e) { /* уже закрыто */ }
  }
  пир = null;
  канал = null;
  быстрый = null;
  куски = [];
  кадры.clear();
  прямое = '';
}

