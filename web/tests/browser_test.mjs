// The web player in a real browser: Debian's chromium, headless, driven by puppeteer-core.
// Serves the built page on 127.0.0.1, then checks that the page loads without a console
// error; that the module renders every song equal to the native tessera-render (hashes of the
// 16-bit frames); the speed of the wasm render beside the native one; that the player runs in
// a real-time AudioContext and its worklet's first 3 s equal the engine's frames; that an edit
// takes over at the reported place and a syntax error shows its line; bad input; that the
// WAV download equals tessera-render's bytes; and writes a screenshot.
//   node browser_test.mjs PAGE_DIR TESSERA_RENDER SOURCE_DIR WORK_DIR [SCREENSHOT]
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, extname, basename } from 'node:path';
import puppeteer from 'puppeteer-core';

const [pageDir, render, sourceDir, workDir, screenshot] = process.argv.slice(2);
const kSeconds = 20;
let failures = 0, passes = 0;
function check(ok, what) {
    console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
    if (ok) ++passes; else ++failures;
}
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The page and the songs over HTTP on the loopback (module workers need http).
const types = { '.html': 'text/html', '.mjs': 'text/javascript', '.js': 'text/javascript', '.css': 'text/css',
    '.wasm': 'application/wasm', '.png': 'image/png' };
const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    let file = join(pageDir, path === '/' ? 'index.html' : path);
    if (path.startsWith('/songs/') || path.startsWith('/tests/data/')) file = join(sourceDir, path);
    if (!existsSync(file) || file.includes('..')) {
        response.writeHead(404).end();
        return;
    }
    response.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
    response.end(readFileSync(file));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

function native(args) {
    const started = performance.now();
    const result = spawnSync(render, [...args, '--raw', '-o', '-'], { maxBuffer: 1 << 30 });
    if (result.status !== 0) throw new Error(`tessera-render ${args.join(' ')}: ${result.stderr}`);
    return { hash: sha(result.stdout), seconds: (performance.now() - started) / 1000 };
}

const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    userDataDir: join(workDir, 'chromium-profile'),
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
});
try {
    const page = await browser.newPage();
    const consoleErrors = [];
    page.on('console', (message) => { if (message.type() === 'error') consoleErrors.push(message.text()); });
    page.on('pageerror', (error) => consoleErrors.push(String(error)));
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: workDir });
    await page.setViewport({ width: 1280, height: 760 });

    await page.goto(`${origin}/index.html`);
    await page.waitForFunction(() => window.tesseraPage?.ready === true, { timeout: 120000 });
    check(consoleErrors.length === 0, `the page loads without a console error ${consoleErrors.join(' | ')}`);

    // The module: every song's first 20 s, and the reference images, equal to the native render.
    const songs = readdirSync(join(sourceDir, 'songs')).filter((f) => f.endsWith('.song')).sort()
        .map((f) => `songs/${f}`).concat(['tests/data/song-a.img', 'tests/data/song-b.img']);
    console.log(`| song | native | wasm | equal |\n|---|---|---|---|`);
    for (const song of songs) {
        const wasm = await page.evaluate(async (url, frames) => {
            const { Tessera } = await import('./tessera.mjs');
            const bytes = new Uint8Array(await (await fetch(url)).arrayBuffer());
            const engine = (await Tessera.create()).load(bytes, url);
            engine.silentAfterEnd = false;
            const all = new Uint8Array(frames * 4);
            for (let at = 0; at < frames; at += 48000) {
                const n = Math.min(48000, frames - at);
                const part = engine.render(n);
                all.set(new Uint8Array(part.buffer), at * 4);
            }
            engine.free();
            const digest = await crypto.subtle.digest('SHA-256', all);
            return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
        }, `/${song}`, kSeconds * 48000);
        const expected = native([join(sourceDir, song), '--seconds', String(kSeconds)]).hash;
        console.log(`| ${basename(song)} | ${expected.slice(0, 12)} | ${wasm.slice(0, 12)} | ${wasm === expected} |`);
        check(wasm === expected, `${song}: first ${kSeconds} s in wasm equal the native render`);
    }

    // Speed: the built-in song's first 20 s, wasm in this page beside the native one-thread render.
    const wasmSeconds = await page.evaluate(async (frames) => {
        const { Tessera } = await import('./tessera.mjs');
        const engine = await Tessera.create();
        const started = performance.now();
        engine.load();
        for (let at = 0; at < frames; at += 4800) engine.render(4800);
        const seconds = (performance.now() - started) / 1000;
        engine.free();
        return seconds;
    }, kSeconds * 48000);
    const nativeRun = native(['--seconds', String(kSeconds), '--threads', '1']);
    const ratio = nativeRun.seconds / wasmSeconds;
    console.log(`speed: built-in song ${kSeconds} s: native ${nativeRun.seconds.toFixed(2)} s, wasm ${wasmSeconds.toFixed(2)} s, ` +
        `wasm at ${(ratio * 100).toFixed(0)}% of native`);
    check(ratio >= 1 / 3, 'the wasm render reaches a third of the native one-thread speed');

    // The player in a real-time AudioContext: time advances, and the worklet's first 3 s are
    // the engine's frames at the context's rate.
    const played = await page.evaluate(async () => {
        const { Tessera } = await import('./tessera.mjs');
        const p = window.tesseraPage;
        const rate = p.context.sampleRate;
        p.player.pause();
        await p.player.load(undefined);
        const frames = 3 * rate;
        const tap = p.player.tap(frames);
        const before = p.context.currentTime;
        p.player.play();
        const { left, right } = await tap;
        const after = p.context.currentTime;
        const engine = await Tessera.create();
        engine.load();
        if (rate !== 48000) engine.sampleRate = rate;
        const expected = engine.renderUnit(frames);
        engine.free();
        let differ = 0;
        for (let i = 0; i < frames; ++i) differ += (left[i] !== expected[2 * i]) + (right[i] !== expected[2 * i + 1]);
        let loud = 0;
        for (let i = 0; i < frames; ++i) loud = Math.max(loud, Math.abs(left[i]));
        return { rate, advanced: after - before, differ, loud, state: p.context.state };
    });
    check(played.state === 'running' && played.advanced >= 2.5,
        `the AudioContext runs in real time (${played.rate} Hz, ${played.advanced.toFixed(2)} s for 3 s of frames)`);
    if (screenshot) {  // the built-in song playing for 3 s: the meter and spectrogram show it
        await page.screenshot({ path: screenshot });
        console.log(`screenshot: ${screenshot}`);
    }
    check(played.differ === 0 && played.loud > 0.01, `the worklet's first 3 s equal the engine's frames (${played.differ} differ)`);

    // An edit takes over at the place reached; a syntax error shows its line.
    const text = readFileSync(join(sourceDir, 'songs/legato-lead.song'), 'utf8');
    const edit = await page.evaluate(async (text) => {
        const p = window.tesseraPage;
        const area = document.getElementById('text');
        const type = (value) => {
            area.value = value;
            area.dispatchEvent(new Event('input'));
        };
        const settle = () => new Promise((resolve) => setTimeout(resolve, 1500));
        p.player.pause();
        await p.player.seek(0);
        type(text);
        await settle();
        p.player.play();
        await new Promise((resolve) => setTimeout(resolve, 1000));
        const reached = p.player.seconds;
        p.lastTakeover = undefined;
        type(text.replace(/^tempo\s+(\d+)/m, (_, bpm) => `tempo ${Number(bpm) + 20}`));
        // The new version catches up with the place in the worklet, a slice per quantum.
        for (let waited = 0; p.lastTakeover === undefined && waited < 60000; waited += 200)
            await new Promise((resolve) => setTimeout(resolve, 200));
        const takeover = p.lastTakeover;
        const lines = text.split('\n');
        lines.splice(4, 0, 'this is not a statement');
        type(lines.join('\n'));
        await settle();
        const error = document.getElementById('error').textContent;
        const marked = document.querySelector('#gutter .bad')?.textContent;
        return { reached, takeover, error, marked };
    }, text);
    check(edit.takeover >= edit.reached && edit.takeover < edit.reached + 20,
        `an edit takes over at the place reached (${edit.reached.toFixed(2)} s, took over at ${edit.takeover?.toFixed(2)} s)`);
    check(edit.error.startsWith('line 5,') && edit.marked === '5', `a syntax error shows its line: "${edit.error}"`);

    // Bad input: clear messages, the player plays on.
    const bad = await page.evaluate(async () => {
        const p = window.tesseraPage;
        const status = () => document.getElementById('status').textContent;
        const input = document.getElementById('file');
        const open = async (file) => {
            const transfer = new DataTransfer();
            transfer.items.add(file);
            input.files = transfer.files;
            input.dispatchEvent(new Event('change'));
            await new Promise((resolve) => setTimeout(resolve, 1500));
            return status();
        };
        const notSong = await open(new File([new Uint8Array([1, 2, 0, 3, 4, 5])], 'noise.bin'));
        const huge = await open(new File([new Uint8Array(100 * 1024 * 1024)], 'huge.song'));
        const badMidi = await open(new File([new Uint8Array([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 9])], 'bad.mid'));
        const before = p.player.seconds;
        await new Promise((resolve) => setTimeout(resolve, 500));
        return { notSong, huge, badMidi, playsOn: p.player.seconds > before };
    });
    check(/not played/.test(bad.notSong), `a file that is no song: "${bad.notSong}"`);
    check(/too large/.test(bad.huge), `a 100 MB file: "${bad.huge}"`);
    check(/not played/.test(bad.badMidi), `a MIDI file the importer refuses: "${bad.badMidi}"`);
    check(bad.playsOn, 'the song plays on after the bad input');

    // The WAV download of the built-in song equals tessera-render's file.
    const wav = await page.evaluate(async () => {
        const p = window.tesseraPage;
        p.player.pause();
        document.getElementById('status').textContent = '';
        document.getElementById('builtin').click();
        while (!document.getElementById('status').textContent.startsWith('tessera.song loaded'))
            await new Promise((resolve) => setTimeout(resolve, 100));
        p.lastWav = null;
        document.getElementById('download').click();
        while (!p.lastWav) await new Promise((resolve) => setTimeout(resolve, 200));
        const digest = await crypto.subtle.digest('SHA-256', p.lastWav);
        return { head: String.fromCharCode(...p.lastWav.subarray(36, 76)), song: typeof p.song, status: document.getElementById('status').textContent, size: p.lastWav.length, hash: Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('') };
    });
    const nativeWav = join(workDir, 'builtin.wav');
    spawnSync(render, ['-o', nativeWav]);
    const expectedWav = readFileSync(nativeWav);
    check(wav.hash === sha(expectedWav), `the WAV download equals tessera-render's (${wav.size} and ${expectedWav.length} bytes)`);
    if (wav.size !== expectedWav.length) console.log(JSON.stringify(wav));

    check(consoleErrors.length === 0, `no console error along the way ${consoleErrors.join(' | ')}`);
} finally {
    await browser.close();
    server.close();
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
