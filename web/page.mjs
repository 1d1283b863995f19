// The web player's page: opens or takes a dropped song, plays it through TesseraPlayer, edits
// song text with a recompile after a short pause (taking over at the same place), mutes and
// solos channels, shows a level meter and a spectrogram, and downloads the song as WAV.
// window.tesseraPage exposes the parts for the browser tests.
import { Tessera, TesseraPlayer, songTitle } from './tessera.mjs';

const kChannels = 24;
const kEditPause = 600;                 // ms of quiet typing before a recompile
const kLargestSong = 16 * 1024 * 1024;  // bytes; song texts, images and MIDI files are far smaller

const $ = (id) => document.getElementById(id);
const ui = {
    file: $('file'), builtin: $('builtin'), play: $('play'), seek: $('seek'), time: $('time'),
    download: $('download'), status: $('status'), text: $('text'), gutter: $('gutter'), error: $('error'),
    meterLeft: $('meter-left'), meterRight: $('meter-right'), spectrogram: $('spectrogram'), channels: $('channels'),
};

const page = {
    context: null, player: null, engine: null, analyser: null,
    song: undefined,        // what plays: text, bytes, or undefined for the built-in song
    name: 'tessera.song',
    muted: new Set(), soloed: new Set(),
    length: 0, seeking: false,
    generation: 0,          // bumped by every load and edit: a late answer to an older one is dropped
};
window.tesseraPage = page;

function status(message) { ui.status.textContent = message; }

function clock(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// ---- Editor ---------------------------------------------------------------------------

function numberLines(badLine = 0) {
    const lines = ui.text.value.split('\n').length;
    let html = '';
    for (let n = 1; n <= lines; ++n) html += n === badLine ? `<span class="bad">${n}</span>\n` : `${n}\n`;
    ui.gutter.innerHTML = html;
    ui.gutter.scrollTop = ui.text.scrollTop;
}

function showError(error) {
    if (!error) {
        ui.error.textContent = '';
        numberLines();
        return;
    }
    ui.error.textContent = error.line ? `line ${error.line}, column ${error.column}: ${error.message}` : error.message;
    numberLines(error.line || 0);
}

let editTimer = 0;
ui.text.addEventListener('input', () => {
    numberLines();
    clearTimeout(editTimer);
    editTimer = setTimeout(recompile, kEditPause);
});
ui.text.addEventListener('scroll', () => { ui.gutter.scrollTop = ui.text.scrollTop; });

// An edit: the new text takes over at the place the song has reached; an error shows its
// line while the last good version plays on.
async function recompile() {
    const text = ui.text.value;
    const generation = ++page.generation;
    status('Recompiling: the new version catches up with the place reached…');
    try {
        const result = await page.player.load(text, { name: page.name, keepPosition: true });
        if (generation !== page.generation) return;
        page.engine.load(text, page.name);
        page.song = text;
        page.length = result.length;
        showError(null);
        status(`Recompiled; took over at ${clock(result.position)}.`);
        page.lastTakeover = result.position;
    } catch (error) {
        if (generation !== page.generation) return;
        showError(error);
        status('The text has an error; the last good version plays on.');
    }
}

// ---- Loading ----------------------------------------------------------------------------

function looksLikeText(bytes) {
    const head = bytes.subarray(0, 4096);
    if (head[0] === 0x4d && head[1] === 0x54 && head[2] === 0x68 && head[3] === 0x64) return false;  // MThd
    return !head.includes(0);
}

async function openSong(song, name) {
    const generation = ++page.generation;
    try {
        page.engine.load(song, name);  // checks it first, on this thread
    } catch (error) {
        showError(error);
        status(`${name}: not played (${error.message}).`);
        return false;
    }
    await page.player.load(song, { name });
    if (generation !== page.generation) return false;
    page.song = song;
    page.name = name;
    const warnings = page.engine.warnings;
    status(`${name} loaded${warnings.length ? ` (${warnings.length} import warnings: ${warnings[0]})` : ''}.`);
    showError(null);
    ui.play.disabled = ui.seek.disabled = ui.download.disabled = false;
    return true;
}

async function openFile(file) {
    if (file.size > kLargestSong) {
        status(`${file.name}: ${(file.size / 1048576).toFixed(0)} MB is far too large for a song (at most 16 MB).`);
        return;
    }
    const bytes = new Uint8Array(await file.arrayBuffer());
    if (looksLikeText(bytes)) {
        const text = new TextDecoder().decode(bytes);
        if (await openSong(text, file.name)) {
            ui.text.value = text;
            ui.text.disabled = false;
            numberLines();
        }
    } else if (await openSong(bytes, file.name)) {
        ui.text.value = '';
        ui.text.placeholder = `${file.name} is an image or a MIDI file: no text to edit.`;
        numberLines();
    }
}

async function openBuiltin() {
    const text = await (await fetch('tessera.song')).text().catch(() => '');
    await openSong(undefined, 'tessera.song');
    ui.text.value = text;
    numberLines();
}

ui.file.addEventListener('change', () => { if (ui.file.files[0]) openFile(ui.file.files[0]); });
ui.builtin.addEventListener('click', openBuiltin);
document.addEventListener('dragover', (event) => { event.preventDefault(); document.body.classList.add('dragging'); });
document.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
document.addEventListener('drop', (event) => {
    event.preventDefault();
    document.body.classList.remove('dragging');
    const file = event.dataTransfer.files[0];
    if (file) openFile(file);
});

// ---- Transport ----------------------------------------------------------------------------

ui.play.addEventListener('click', () => {
    if (page.player.playing) {
        page.player.pause();
        ui.play.textContent = 'Play';
    } else {
        page.player.play();
        ui.play.textContent = 'Pause';
    }
});
ui.seek.addEventListener('input', () => { page.seeking = true; });
ui.seek.addEventListener('change', async () => {
    await page.player.seek(Number(ui.seek.value));
    page.seeking = false;
});

ui.download.addEventListener('click', () => {
    status('Rendering the WAV file…');
    setTimeout(() => {
        const title = typeof page.song === 'string' ? songTitle(page.song) : '';
        const bytes = page.engine.wav(title);
        const link = document.createElement('a');
        link.href = URL.createObjectURL(new Blob([bytes], { type: 'audio/wav' }));
        link.download = page.name.replace(/\.[^.]*$/, '') + '.wav';
        link.click();
        setTimeout(() => URL.revokeObjectURL(link.href), 10000);
        page.lastWav = bytes;
        status(`WAV written: ${bytes.length} bytes.`);
    }, 0);
});

// ---- Channels -----------------------------------------------------------------------------

function applyMutes() {
    for (let c = 0; c < kChannels; ++c) {
        const muted = page.soloed.size ? !page.soloed.has(c) : page.muted.has(c);
        page.player.setChannelMuted(c, muted);
        page.engine.setChannelMuted(c, muted);
    }
}

for (let c = 0; c < kChannels; ++c) {
    const cell = document.createElement('div');
    const mute = document.createElement('button');
    const solo = document.createElement('button');
    cell.textContent = String(c + 1).padStart(2, '0');
    mute.textContent = 'M';
    solo.textContent = 'S';
    mute.title = `mute channel ${c + 1}`;
    solo.title = `solo channel ${c + 1}`;
    const toggle = (set, button) => () => {
        if (set.has(c)) set.delete(c); else set.add(c);
        button.classList.toggle('on', set.has(c));
        applyMutes();
    };
    mute.addEventListener('click', toggle(page.muted, mute));
    solo.addEventListener('click', toggle(page.soloed, solo));
    cell.append(mute, solo);
    ui.channels.append(cell);
}

// ---- Meter and spectrogram -------------------------------------------------------------------

function meterWidth(peak) {
    const dB = 20 * Math.log10(Math.max(peak, 1e-5));
    return `${Math.max(0, Math.min(100, (dB + 60) / 60 * 100))}%`;
}

function drawSpectrogram() {
    const canvas = ui.spectrogram;
    const g = canvas.getContext('2d');
    const bins = new Uint8Array(page.analyser.frequencyBinCount);
    const column = g.createImageData(1, canvas.height);
    const frame = () => {
        if (page.player?.playing) {
            page.analyser.getByteFrequencyData(bins);
            g.drawImage(canvas, -1, 0);
            for (let y = 0; y < canvas.height; ++y) {
                // Logarithmic frequency axis, low notes at the bottom.
                const bin = Math.min(bins.length - 1,
                    Math.floor(Math.pow(bins.length, (canvas.height - 1 - y) / canvas.height)));
                const v = bins[bin];
                column.data.set([v, Math.max(0, v * 1.4 - 120), Math.max(0, 255 - v * 2) * (v > 8), 255], y * 4);
            }
            g.putImageData(column, canvas.width - 1, 0);
        }
        requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
}

// ---- Start ----------------------------------------------------------------------------------

async function start() {
    page.engine = await Tessera.create();
    page.context = new AudioContext();
    page.player = await TesseraPlayer.create(page.context);
    page.analyser = new AnalyserNode(page.context, { fftSize: 2048, smoothingTimeConstant: 0.5 });
    page.player.node.connect(page.analyser);
    page.player.addEventListener('position', ({ detail }) => {
        page.length = detail.length;
        ui.seek.max = String(Math.max(detail.length, 1));
        if (!page.seeking) ui.seek.value = String(detail.seconds);
        ui.time.textContent = `${clock(detail.seconds)} / ${clock(detail.length)}`;
        ui.play.textContent = detail.playing ? 'Pause' : 'Play';
    });
    page.player.addEventListener('level', ({ detail }) => {
        ui.meterLeft.style.width = meterWidth(detail[0]);
        ui.meterRight.style.width = meterWidth(detail[1]);
    });
    page.player.addEventListener('error', ({ detail }) => {
        if (detail.message.startsWith('render failed') || detail.message.includes('worklet')) status(detail.message);
    });
    drawSpectrogram();
    await openBuiltin();
    status(`Ready: the built-in song at ${page.context.sampleRate} Hz. Open or drop a song to play it.`);
    page.ready = true;
}

page.started = start().catch((error) => {
    status(`The engine could not start: ${error.message ?? error}`);
    throw error;
});
