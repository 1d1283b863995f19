// TesseraPlayer's audio side: an AudioWorkletProcessor running the engine in the worklet's
// scope at the context's rate. Every 128-frame quantum renders the song (or silence while
// paused); a song that takes over at the same place (an edit) is brought there a slice per
// quantum while the old one plays on, so no quantum waits for a whole seek. Nothing here
// throws out of process(): a failure is reported on the port and the output goes silent.
import { Tessera } from './tessera.mjs';

// Frames of catch-up per quantum for a song taking over: four times real time beside the
// playing song costs about a third of the quantum's time on this engine.
const kCatchUpFrames = 512;
// Position reports: every this many quanta (about 21 ms at 48 kHz), with the peaks since.
const kReportQuanta = 8;

class TesseraProcessor extends AudioWorkletProcessor {
    constructor(options) {
        super();
        const { wasm, rate } = options.processorOptions;
        this.rate = rate;
        this.engine = null;
        this.incoming = null;  // {engine, reply id, length}: a song catching up to the place
        this.playing = false;
        this.closed = false;
        this.gain = 1;
        this.quanta = 0;
        this.peaks = [0, 0];
        this.taps = [];
        this.failed = false;
        this.muted = new Set();  // kept for the songs that take over
        this.port.onmessage = (event) => this.message(event.data);
        Tessera.create({ wasm })
            .then((engine) => {
                this.module = engine.module;
                this.engine = this.prepare(engine);
                this.port.postMessage({ type: 'ready' });
            })
            .catch((error) => this.port.postMessage({ type: 'failed', message: String(error) }));
    }

    prepare(engine) {
        if (this.rate !== 48000) engine.sampleRate = this.rate;
        return engine;
    }

    reply(id, value, error) {
        this.port.postMessage({ type: 'reply', id, value, error });
    }

    lengthSeconds(engine) {
        // The end once known, else the last event plus the 2 s of silence (a lower bound).
        const end = engine.endFrame;
        return end >= 0 ? end / this.rate : engine.lastEventFrame / this.rate + 2;
    }

    message(data) {
        try {
            switch (data.type) {
            case 'load': this.load(data); break;
            case 'play': this.playing = true; break;
            case 'pause': this.playing = false; break;
            case 'seek':
                this.engine.seek(Math.round(data.seconds * this.rate));
                this.reply(data.id, this.engine.position / this.rate);
                break;
            case 'volume': this.gain = data.gain; break;
            case 'mute':
                this.engine.setChannelMuted(data.channel, data.muted);
                if (data.muted) this.muted.add(data.channel);
                else this.muted.delete(data.channel);
                break;
            case 'noteOn': this.engine.noteOn(data.channel, data.note, data.velocity); break;
            case 'noteOff': this.engine.noteOff(data.channel, data.note); break;
            case 'param': this.engine.setParam(data.channel, data.index, data.value); break;
            case 'tap': this.taps.push({ id: data.id, left: [], right: [], due: data.frames, frames: data.frames }); break;
            case 'close':
                this.closed = true;
                this.incoming?.engine.free();
                this.engine?.free();
                this.engine = this.incoming = null;
                break;
            }
        } catch (error) {
            this.reply(data.id, undefined, { message: error.message, line: error.line, column: error.column });
        }
    }

    load({ id, song, name, keepPosition }) {
        const engine = this.prepare(new Tessera(this.module));
        try {
            engine.load(song ?? undefined, name);
        } catch (error) {
            engine.free();
            this.reply(id, undefined, { message: error.message, line: error.line, column: error.column });
            return;
        }
        for (const channel of this.muted) engine.setChannelMuted(channel, true);
        if (this.incoming) {
            this.incoming.engine.free();
            this.reply(this.incoming.id, undefined, { message: 'replaced by a newer song' });
            this.incoming = null;
        }
        if (keepPosition && this.engine.hasSong && this.engine.position > 0) {
            this.incoming = { engine, id };
        } else {
            this.swap(engine, id);
        }
    }

    swap(engine, id) {
        this.engine.free();
        this.engine = engine;
        this.reply(id, { length: this.lengthSeconds(engine), position: engine.position / this.rate });
    }

    // The incoming song renders toward the playing one's place, a slice at a time.
    catchUp() {
        const { engine, id } = this.incoming;
        const target = this.engine.position;
        const gap = target - engine.position;
        if (gap > 0) engine.seek(engine.position + Math.min(gap, kCatchUpFrames));
        if (engine.position >= target) {
            this.incoming = null;
            this.swap(engine, id);
        }
    }

    process(inputs, outputs) {
        if (this.closed) return false;
        const [left, right] = outputs[0];
        if (!this.engine || this.failed) return true;
        try {
            if (this.playing) {
                this.engine.renderPlanar(left, right);
                if (this.gain !== 1) {
                    for (let i = 0; i < left.length; ++i) {
                        left[i] *= this.gain;
                        right[i] *= this.gain;
                    }
                }
                if (this.incoming) this.catchUp();
                this.tapFrames(left, right);
            }
            this.report(left, right);
        } catch (error) {
            this.failed = true;
            left.fill(0);
            right.fill(0);
            this.port.postMessage({ type: 'reply', id: 0, error: { message: `render failed: ${error}` } });
        }
        return true;
    }

    tapFrames(left, right) {
        for (const tap of this.taps) {
            const n = Math.min(tap.due, left.length);
            tap.left.push(left.slice(0, n));
            tap.right.push(right.slice(0, n));
            tap.due -= n;
        }
        for (const tap of this.taps.filter((t) => t.due === 0)) {
            const join = (parts) => {
                const all = new Float32Array(tap.frames);
                let at = 0;
                for (const part of parts) { all.set(part, at); at += part.length; }
                return all;
            };
            this.reply(tap.id, { left: join(tap.left), right: join(tap.right) });
        }
        this.taps = this.taps.filter((t) => t.due > 0);
    }

    report(left, right) {
        for (let i = 0; i < left.length; ++i) {
            this.peaks[0] = Math.max(this.peaks[0], Math.abs(left[i]));
            this.peaks[1] = Math.max(this.peaks[1], Math.abs(right[i]));
        }
        if (++this.quanta % kReportQuanta) return;
        this.port.postMessage({
            type: 'position',
            seconds: this.engine.position / this.rate,
            length: this.lengthSeconds(this.engine),
            atEnd: this.engine.atEnd,
            playing: this.playing,
            peaks: this.peaks,
        });
        this.peaks = [0, 0];
    }
}

registerProcessor('tessera-player', TesseraProcessor);
