// Tessera in JavaScript: the engine compiled to WebAssembly (tessera.wasm beside this file),
// giving the very frames the native player gives, and TesseraPlayer, which plays a song
// through an AudioWorklet. Works in a page, in an AudioWorklet's scope and in Node.js.
//
//   const engine = await Tessera.create();
//   engine.load(songText);                  // or bytes: an image or a MIDI file
//   const frames = engine.render(48000);    // Int16Array, left and right interleaved
//   engine.free();
import createTesseraEngine from './tessera-engine.mjs';

// A failed load: message is the engine's one line; for song text, line and column (from 1)
// say where the error is.
export class TesseraError extends Error {
    constructor(message, { status = 0, line = 0, column = 0 } = {}) {
        super(message);
        this.name = 'TesseraError';
        this.status = status;
        this.line = line;
        this.column = column;
    }
}

const kLoadStatus = ['ok', 'unreadable', 'invalid', 'out of memory'];
// The engine's own rate; other rates go through its resampler.
export const kEngineRate = 48000;

// The wasm bytes: given, or read from beside this file.
async function wasmBytes(wasm) {
    if (wasm) return wasm instanceof ArrayBuffer ? new Uint8Array(wasm) : wasm;
    const url = new URL('./tessera.wasm', import.meta.url);
    if (typeof process === 'object' && process.versions?.node && url.protocol === 'file:') {
        const { readFile } = await import('node:fs/promises');
        return new Uint8Array(await readFile(url));
    }
    const response = await fetch(url);
    if (!response.ok) throw new Error(`cannot load ${url}: ${response.status}`);
    return new Uint8Array(await response.arrayBuffer());
}

// One instance of the module per realm serves every engine made there.
let sharedModule = null;

async function instantiate(wasm) {
    return createTesseraEngine({
        wasmBinary: await wasmBytes(wasm),
        // The bytes are given: the file's name is never looked up (an AudioWorklet's scope
        // has no URL to resolve it with).
        locateFile: (path) => path,
        print: () => {},
        printErr: () => {},
    });
}

// UTF-8 without TextEncoder (an AudioWorklet's scope has none).
function utf8(module, text) {
    const size = module.lengthBytesUTF8(text) + 1;
    const pointer = module._tw_alloc(size);
    module.stringToUTF8(text, pointer, size);
    return { pointer, size: size - 1 };
}

// "name:12:5: expected ..." -> line 12, column 5.
function errorPlace(message) {
    const match = /:(\d+):(\d+):/.exec(message);
    return match ? { line: Number(match[1]), column: Number(match[2]) } : {};
}

export class Tessera {
    // An engine without a song. options.wasm: the wasm bytes (an ArrayBuffer or Uint8Array;
    // by default tessera.wasm beside this module is fetched once per realm).
    static async create(options = {}) {
        let module;
        if (options.wasm) {
            module = await instantiate(options.wasm);
        } else {
            sharedModule ??= instantiate();
            module = await sharedModule;
        }
        return new Tessera(module);
    }

    constructor(module) {
        this.module = module;
        this.handle = module._tw_create();
        if (!this.handle) throw new TesseraError('no memory for an engine');
        this.scratch = 0;
        this.scratchBytes = 0;
    }

    // Frees the engine; it must not be used afterwards.
    free() {
        if (!this.handle) return;
        this.module._tw_destroy(this.handle);
        this.module._tw_free(this.scratch);
        this.handle = 0;
        this.scratch = 0;
    }

    // A song: text (a string) or the bytes of a song text, an image or a MIDI file
    // (Uint8Array or ArrayBuffer); no argument: the built-in song. Throws a TesseraError on
    // failure, and the engine keeps its song and position. The engine stands at the start.
    load(song, name = 'song') {
        const m = this.module;
        if (song === undefined) {
            m._tw_load_builtin(this.handle);
            return this;
        }
        let data;
        if (typeof song === 'string') {
            data = utf8(m, song);
        } else {
            const bytes = song instanceof ArrayBuffer ? new Uint8Array(song) : song;
            data = { pointer: m._tw_alloc(Math.max(1, bytes.length)), size: bytes.length };
            if (!data.pointer) throw new TesseraError('no memory for the song', { status: 3 });
            m.HEAPU8.set(bytes, data.pointer);
        }
        const label = utf8(m, name);
        const status = m._tw_load(this.handle, data.pointer, data.size, label.pointer);
        m._tw_free(data.pointer);
        m._tw_free(label.pointer);
        if (status !== 0) {
            const message = m.UTF8ToString(m._tw_error(this.handle)) || kLoadStatus[status];
            throw new TesseraError(message, { status, ...errorPlace(message) });
        }
        return this;
    }

    // What a MIDI import left out or changed, one a line.
    get warnings() {
        const text = this.module.UTF8ToString(this.module._tw_warnings(this.handle));
        return text ? text.trimEnd().split('\n') : [];
    }

    get hasSong() { return this.module._tw_has_song(this.handle) !== 0; }

    scratchFor(bytes) {
        if (bytes > this.scratchBytes) {
            this.module._tw_free(this.scratch);
            this.scratch = this.module._tw_alloc(bytes);
            if (!this.scratch) {
                this.scratchBytes = 0;
                throw new TesseraError('no memory for the frames');
            }
            this.scratchBytes = bytes;
        }
        return this.scratch;
    }

    // The next frames at the output rate, left and right interleaved: the 16-bit values a
    // sound device receives (render), the float mix they are made from (renderFloat; a 16-bit
    // full scale is about 2.73), or the mix where 1.0 is the 16-bit full scale (renderUnit).
    render(frames) {
        const pointer = this.scratchFor(frames * 4);
        this.module._tw_render_s16(this.handle, pointer, frames);
        return new Int16Array(this.module.HEAP16.buffer, pointer, frames * 2).slice();
    }
    renderFloat(frames) {
        const pointer = this.scratchFor(frames * 8);
        this.module._tw_render_float(this.handle, pointer, frames);
        return new Float32Array(this.module.HEAPF32.buffer, pointer, frames * 2).slice();
    }
    renderUnit(frames) {
        const pointer = this.scratchFor(frames * 8);
        this.module._tw_render_unit(this.handle, pointer, frames);
        return new Float32Array(this.module.HEAPF32.buffer, pointer, frames * 2).slice();
    }
    // renderUnit into two channel arrays (the Web Audio layout), without allocating.
    renderPlanar(left, right) {
        const frames = left.length;
        const pointer = this.scratchFor(frames * 8);
        this.module._tw_render_unit(this.handle, pointer, frames);
        const mix = new Float32Array(this.module.HEAPF32.buffer, pointer, frames * 2);
        for (let i = 0; i < frames; ++i) {
            left[i] = mix[2 * i];
            right[i] = mix[2 * i + 1];
        }
    }

    // The place in output frames; a seek gives exactly the frames an uninterrupted render
    // gives there.
    seek(frame) {
        if (!(frame >= 0)) throw new RangeError('a seek needs a frame of 0 or more');
        this.module._tw_seek(this.handle, Math.floor(frame));
    }
    get position() { return this.module._tw_position(this.handle); }
    // The song's end (2 s into its final silence) in output frames, measured on first use by
    // rendering the song to its end in a second engine (about a tenth of the song's time).
    get length() { return this.module._tw_length(this.handle); }
    // The end, once the render has passed it (-1 before), and the song's last event.
    get endFrame() { return this.module._tw_end_frame(this.handle); }
    get lastEventFrame() { return this.module._tw_last_event_frame(this.handle); }
    get atEnd() { return this.module._tw_at_end(this.handle) !== 0; }

    // The output rate (8000 to 192000; the engine goes back to the start).
    get sampleRate() { return this.module._tw_sample_rate(this.handle); }
    set sampleRate(rate) {
        if (!this.module._tw_set_sample_rate(this.handle, rate)) throw new RangeError(`no output rate ${rate}`);
    }
    // Frames past the song's end: silence (true, the default) or the engine's frames on.
    set silentAfterEnd(silent) { this.module._tw_set_silent_after_end(this.handle, silent ? 1 : 0); }
    setGain(dB) { this.module._tw_set_gain(this.handle, dB); }
    setChannelMuted(channel, muted) { this.module._tw_set_channel_muted(this.handle, channel, muted ? 1 : 0); }

    // Live control from the next block on: channel 0..23, note and velocity 0..255
    // (128 is full level), a patch byte by its index.
    noteOn(channel, note, velocity = 128) { this.module._tw_note_on(this.handle, channel, note, velocity); }
    noteOff(channel, note) { this.module._tw_note_off(this.handle, channel, note); }
    setParam(channel, index, value) { this.module._tw_set_param(this.handle, channel, index, value); }

    // The whole song as the bytes of a 16-bit stereo WAV file, the same bytes as
    // tessera-render writes for it (title: the song text's title, if any). The engine
    // renders from the start to the song's end and is left there.
    wav(title = '') {
        this.seek(0);
        const chunks = [];
        let frames = 0;
        // The render finds the end on its way; what it rendered past the end is cut off.
        while (this.endFrame < 0 || frames < this.endFrame) {
            chunks.push(this.render(kChunkFrames));
            frames += kChunkFrames;
        }
        const end = this.endFrame;
        if (frames > end) {
            const last = chunks.pop();
            chunks.push(last.subarray(0, last.length - (frames - end) * 2));
            frames = end;
        }
        return wavFile(chunks, frames, this.sampleRate, title);
    }
}

const kChunkFrames = 9600;

// The title of a song text (its title statement), for the WAV file's INFO chunk.
export function songTitle(text) {
    const match = /^\s*title\s+"((?:[^"\\]|\\.)*)"/m.exec(text);
    return match ? match[1].replace(/\\(.)/g, '$1') : '';
}

// A RIFF WAVE file of 16-bit stereo frames: 'fmt ', a LIST INFO chunk with the title (INAM,
// the string with its terminating zero padded to an even size) when there is one, 'data'.
export function wavFile(chunks, frames, rate, title = '') {
    const name = title ? Array.from(unescape(encodeURIComponent(title)), (c) => c.charCodeAt(0)) : [];
    const nameSize = name.length ? (name.length + 2) & ~1 : 0;
    const listSize = name.length ? 4 + 8 + nameSize : 0;
    const dataSize = frames * 4;
    const header = 12 + 24 + (listSize ? 8 + listSize : 0) + 8;
    const bytes = new Uint8Array(header + dataSize);
    const view = new DataView(bytes.buffer);
    let at = 0;
    const tag = (text) => { for (const c of text) bytes[at++] = c.charCodeAt(0); };
    const u32 = (value) => { view.setUint32(at, value, true); at += 4; };
    const u16 = (value) => { view.setUint16(at, value, true); at += 2; };
    tag('RIFF'); u32(header - 8 + dataSize); tag('WAVE');
    tag('fmt '); u32(16); u16(1); u16(2); u32(rate); u32(rate * 4); u16(4); u16(16);
    if (listSize) {
        tag('LIST'); u32(listSize); tag('INFO');
        tag('INAM'); u32(nameSize); bytes.set(name, at); at += nameSize;
    }
    tag('data'); u32(dataSize);
    for (const chunk of chunks) {
        bytes.set(new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.byteLength), at);
        at += chunk.byteLength;
    }
    return bytes;
}

// A song playing through an AudioWorklet: the engine runs in the worklet's scope (its wasm
// handed over from here) at the context's rate. Events: 'position' (detail: seconds, length
// in seconds or -1, at end), 'error' (detail: a TesseraError-like {message, line, column}),
// 'loaded', 'level' (detail: left and right peaks of the last period, unit scale).
// (The class is also defined, never used, in an AudioWorklet's scope, which may lack EventTarget.)
export class TesseraPlayer extends (globalThis.EventTarget ?? Object) {
    // Connects to the context's destination; plays the built-in song when none is given.
    // Starts paused.
    static async create(context, song, options = {}) {
        const base = import.meta.url;
        await context.audioWorklet.addModule(new URL('./worklet.mjs', base));
        const wasm = await wasmBytes(options.wasm);
        const node = new AudioWorkletNode(context, 'tessera-player', {
            numberOfInputs: 0,
            numberOfOutputs: 1,
            outputChannelCount: [2],
            processorOptions: { wasm, rate: context.sampleRate },
        });
        const player = new TesseraPlayer(context, node);
        node.connect(options.destination ?? context.destination);
        await player.ready;
        await player.load(song);
        return player;
    }

    constructor(context, node) {
        super();
        this.context = context;
        this.node = node;
        this.seconds = 0;
        this.length = -1;
        this.playing = false;
        this.volumeValue = 1;
        this.pending = new Map();
        this.nextRequest = 1;
        this.ready = new Promise((resolve, reject) => {
            this.readyResolve = resolve;
            this.readyReject = reject;
        });
        node.port.onmessage = (event) => this.message(event.data);
        node.onprocessorerror = () => this.emit('error', { message: 'the audio worklet stopped' });
    }

    message(data) {
        switch (data.type) {
        case 'ready': this.readyResolve(); break;
        case 'failed': this.readyReject(new Error(data.message)); break;
        case 'position':
            this.seconds = data.seconds;
            this.length = data.length;
            this.emit('position', data);
            if (data.peaks) this.emit('level', data.peaks);
            break;
        case 'reply': {
            const request = this.pending.get(data.id);
            this.pending.delete(data.id);
            if (!request) break;
            if (data.error) {
                const error = new TesseraError(data.error.message, data.error);
                this.emit('error', data.error);
                request.reject(error);
            } else {
                request.resolve(data.value);
            }
            break;
        }
        case 'tap': this.emit('tap', data); break;
        }
    }

    emit(type, detail) { this.dispatchEvent(new CustomEvent(type, { detail })); }

    request(message, transfer = []) {
        const id = this.nextRequest++;
        return new Promise((resolve, reject) => {
            this.pending.set(id, { resolve, reject });
            this.node.port.postMessage({ ...message, id }, transfer);
        });
    }

    // A new song (text or bytes; none: the built-in song). keepPosition: the new song takes
    // over at the place the old one had reached (an edit of the same song). On failure the
    // old song plays on and the promise rejects with a TesseraError.
    async load(song, { name = 'song', keepPosition = false } = {}) {
        const value = await this.request({ type: 'load', song, name, keepPosition });
        this.length = value.length;
        this.emit('loaded', value);
        return value;
    }
    play() {
        this.playing = true;
        if (this.context.state !== 'running') this.context.resume();
        this.node.port.postMessage({ type: 'play' });
    }
    pause() {
        this.playing = false;
        this.node.port.postMessage({ type: 'pause' });
    }
    seek(seconds) { return this.request({ type: 'seek', seconds }); }
    get volume() { return this.volumeValue; }
    set volume(gain) {
        this.volumeValue = gain;
        this.node.port.postMessage({ type: 'volume', gain });
    }
    setChannelMuted(channel, muted) { this.node.port.postMessage({ type: 'mute', channel, muted }); }
    noteOn(channel, note, velocity = 128) { this.node.port.postMessage({ type: 'noteOn', channel, note, velocity }); }
    noteOff(channel, note) { this.node.port.postMessage({ type: 'noteOff', channel, note }); }
    setParam(channel, index, value) { this.node.port.postMessage({ type: 'param', channel, index, value }); }
    // The next `frames` output frames as the worklet plays them (for tests and recorders):
    // resolves with {left, right} once collected.
    tap(frames) { return this.request({ type: 'tap', frames }); }
    // Stops the worklet and frees its engine.
    close() {
        this.node.port.postMessage({ type: 'close' });
        this.node.disconnect();
    }
}
