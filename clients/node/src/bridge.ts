import { spawn, type ChildProcess } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { constants } from 'node:os';
import type { Readable, Writable } from 'node:stream';

import { BridgeExited, errorFor, RequestTimeoutError, type BridgeError } from './errors.js';
import { EventStream } from './event-stream.js';
import type { Action, BridgeEvent, Requests, Results } from './protocol-types.js';

export interface BridgeOptions {
  /** Arguments after the path (a runner such as Wine as the path, the program its argument). */
  args?: readonly string[];
  /** The most events each events() iterator holds before it overflows. */
  eventLimit?: number;
  /** How long close() waits for the bridge to end after closing its input. */
  closeTimeoutMs?: number;
  /**
   * Where the bridge's standard error goes: 'inherit' (this process's own
   * standard error, the default), 'ignore', or a function given each chunk.
   */
  stderr?: 'inherit' | 'ignore' | ((chunk: Buffer) => void);
  /** The bridge's environment; this process's own by default. */
  env?: NodeJS.ProcessEnv;
  cwd?: string;
}

export interface RequestOptions {
  /** Reject with a TimeoutError when no answer came in this time; the bridge stays usable. */
  timeoutMs?: number;
}

interface Pending {
  action: string;
  resolve: (result: unknown) => void;
  reject: (error: Error) => void;
  timer: ReturnType<typeof setTimeout> | undefined;
  settled: boolean;
}

const DEFAULT_EVENT_LIMIT = 10000;
const DEFAULT_CLOSE_TIMEOUT_MS = 10000;
const TERM_GRACE_MS = 2000;
// When the process has exited but something else still holds its output
// open, the end is not waited for beyond this.
const OUTPUT_END_GRACE_MS = 500;
const NEWLINE = 0x0a;

/**
 * One running bridge: requests matched to their answers by the client's own
 * ids, failures as errors of the class named for their code, events to
 * listeners and to bounded iterators, and an orderly end.
 *
 * The bridge's lines are read with JSON.parse: every integer a result or an
 * event holds is bounded by the protocol far below 2^53 (the largest are
 * 29-bit CAN identifiers; a J1939 NAME, 64 bits, comes as decimal text), and
 * the ids echoed back are this client's own counter.
 */
export class Bridge extends EventEmitter {
  /** The bridge's process id. */
  readonly pid: number;

  private readonly child: ChildProcess;
  private readonly stdin: Writable;
  private readonly eventLimit: number;
  private readonly closeTimeoutMs: number;
  // Requests in the order they were written, which is the order the bridge
  // answers them in; one that timed out stays until its answer comes.
  private readonly pending = new Map<number, Pending>();
  private readonly streams = new Set<EventStream>();
  private nextId = 1;
  private partial: Buffer[] = [];
  private writeQueue: string[] = [];
  private writable = true;
  private inputClosed = false;
  private ended = false;
  private exitStatus: number | null = null;
  private readonly endedPromise: Promise<number>;
  private resolveEnded!: (status: number) => void;
  private closing: Promise<number> | null = null;

  private constructor(child: ChildProcess, options: BridgeOptions) {
    super();
    this.child = child;
    this.pid = child.pid!;
    this.stdin = child.stdin!;
    this.eventLimit = options.eventLimit ?? DEFAULT_EVENT_LIMIT;
    this.closeTimeoutMs = options.closeTimeoutMs ?? DEFAULT_CLOSE_TIMEOUT_MS;
    this.endedPromise = new Promise((resolve) => {
      this.resolveEnded = resolve;
    });

    const stdout = child.stdout as Readable;
    stdout.on('data', (chunk: Buffer) => this.onData(chunk));
    stdout.on('error', () => {});
    this.stdin.on('error', () => {
      // A bridge that has gone closes its input: the exit reports it.
      this.writable = false;
      this.writeQueue = [];
    });
    this.stdin.on('drain', () => this.flush());
    if (typeof options.stderr === 'function' && child.stderr) {
      const sink = options.stderr;
      child.stderr.on('data', (chunk: Buffer) => sink(chunk));
      child.stderr.on('error', () => {});
    }

    let exited = false;
    child.on('exit', (code, signal) => {
      exited = true;
      this.exitStatus = code !== null ? code : -(constants.signals[signal as NodeJS.Signals] ?? 0);
      const timer = setTimeout(() => this.finish(), OUTPUT_END_GRACE_MS);
      timer.unref?.();
    });
    // 'close' comes once the output has ended as well, so that every line the
    // bridge wrote is read before the pending requests fail.
    child.on('close', () => {
      if (exited) this.finish();
    });
  }

  /**
   * 'event': every event line. 'protocolError': a failure line with "id"
   * null (a line the bridge could not read), also given to the request it
   * answers. 'exit': the exit status, once the bridge has ended.
   */
  on(event: 'event', listener: (event: BridgeEvent) => void): this;
  on(event: 'protocolError', listener: (error: BridgeError) => void): this;
  on(event: 'exit', listener: (status: number) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this {
    return super.on(event, listener);
  }

  /** Starts the bridge; resolves once its process runs. */
  static start(path = 'brisolt_native_io', options: BridgeOptions = {}): Promise<Bridge> {
    const stderr = typeof options.stderr === 'function' ? 'pipe' : (options.stderr ?? 'inherit');
    const child = spawn(path, [...(options.args ?? [])], {
      stdio: ['pipe', 'pipe', stderr],
      env: options.env,
      cwd: options.cwd,
      windowsHide: true,
    });
    return new Promise((resolve, reject) => {
      const onError = (error: Error) => reject(error);
      child.once('error', onError);
      child.once('spawn', () => {
        child.off('error', onError);
        child.on('error', () => {});
        resolve(new Bridge(child, options));
      });
    });
  }

  /**
   * Sends one request and resolves with its result; a failure line rejects
   * with the BridgeError subclass of its code. The fields go to the bridge
   * unchanged (it validates them itself); "id" and "action" are the client's.
   */
  request<A extends Action>(action: A, fields?: Requests[A], options: RequestOptions = {}): Promise<Results[A]> {
    if (this.ended || this.inputClosed) {
      return Promise.reject(
        new BridgeExited(
          this.ended ? 'The bridge has ended.' : "The bridge's input is closed.",
          this.exitStatus,
        ),
      );
    }
    const id = this.nextId++;
    let line: string;
    try {
      line = JSON.stringify(Object.assign({ id, action }, fields, { id, action })) + '\n';
    } catch (error) {
      // Fields JSON cannot hold (a BigInt, a cycle).
      return Promise.reject(error);
    }
    return new Promise<Results[A]>((resolve, reject) => {
      const entry: Pending = {
        action,
        resolve: resolve as (result: unknown) => void,
        reject,
        timer: undefined,
        settled: false,
      };
      if (options.timeoutMs !== undefined) {
        entry.timer = setTimeout(() => {
          entry.settled = true;
          reject(new RequestTimeoutError(action, options.timeoutMs!));
        }, options.timeoutMs);
      }
      this.pending.set(id, entry);
      this.write(line);
    });
  }

  /**
   * An iterator of the events of one channel ("serial", "ble", "can"), or of
   * all. It holds at most eventLimit events; past that it ends with
   * EventOverflow after the events it holds. It ends when the bridge ends.
   * It receives the events from the moment it is made.
   */
  events(channel?: string): EventStream {
    const stream = new EventStream(channel, this.eventLimit, (s) => this.streams.delete(s));
    if (this.ended) stream.end();
    else this.streams.add(stream);
    return stream;
  }

  /** Resolves with the exit status once the bridge has ended, however it ended. */
  get exited(): Promise<number> {
    return this.endedPromise;
  }

  /**
   * Closes the bridge's input, waits closeTimeoutMs for it to end, then on
   * POSIX sends SIGTERM and waits 2 s more before SIGKILL; on Windows, where
   * a killed process releases nothing first, it is terminated only after the
   * wait. Resolves with the exit status: the exit code, or minus the number
   * of the signal that ended it.
   */
  close(): Promise<number> {
    if (this.closing) return this.closing;
    this.closing = (async () => {
      this.inputClosed = true;
      // Whatever is still queued is written before the end of input.
      if (this.writeQueue.length === 0 || !this.writable) this.stdin.end();
      if (await this.endedWithin(this.closeTimeoutMs)) return this.exitStatus!;
      if (process.platform === 'win32') {
        this.child.kill();
        return this.endedPromise;
      }
      this.child.kill('SIGTERM');
      if (await this.endedWithin(TERM_GRACE_MS)) return this.exitStatus!;
      this.child.kill('SIGKILL');
      return this.endedPromise;
    })();
    return this.closing;
  }

  private endedWithin(ms: number): Promise<boolean> {
    if (this.ended) return Promise.resolve(true);
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), ms);
      this.endedPromise.then(() => {
        clearTimeout(timer);
        resolve(true);
      });
    });
  }

  private write(line: string): void {
    if (!this.writable) return;
    if (this.writeQueue.length > 0) {
      this.writeQueue.push(line);
      return;
    }
    if (!this.stdin.write(line)) this.writeQueue.push('');
  }

  // The pipe took what it had: the next lines go out, each waiting for
  // 'drain' when the pipe is full again.
  private flush(): void {
    // The first entry stands for the line already handed to the pipe.
    this.writeQueue.shift();
    while (this.writeQueue.length > 0 && this.writable) {
      const line = this.writeQueue.shift()!;
      if (!this.stdin.write(line)) {
        this.writeQueue.unshift('');
        return;
      }
    }
    if (this.inputClosed && this.writable) this.stdin.end();
  }

  private onData(chunk: Buffer): void {
    let start = 0;
    let newline = chunk.indexOf(NEWLINE, start);
    while (newline !== -1) {
      let line: Buffer;
      if (this.partial.length > 0) {
        this.partial.push(chunk.subarray(start, newline));
        line = Buffer.concat(this.partial);
        this.partial = [];
      } else {
        line = chunk.subarray(start, newline);
      }
      this.onLine(line);
      start = newline + 1;
      newline = chunk.indexOf(NEWLINE, start);
    }
    if (start < chunk.length) this.partial.push(chunk.subarray(start));
  }

  private onLine(raw: Buffer): void {
    let message: Record<string, unknown>;
    try {
      message = JSON.parse(raw.toString('utf8'));
    } catch {
      this.emit('protocolError', errorFor('NATIVE_IO_ERROR', `The bridge wrote a line that is not JSON: ${raw.toString('utf8', 0, 200)}`));
      return;
    }
    if (message === null || typeof message !== 'object') return;
    if (typeof message.event === 'string') {
      const event = message as unknown as BridgeEvent;
      this.emit('event', event);
      for (const stream of this.streams) stream.push(event);
      return;
    }
    if (message.ok === undefined) return;
    let id = message.id;
    let error: BridgeError | undefined;
    if (message.ok !== true) {
      const detail = (message.error ?? {}) as { code?: unknown; message?: unknown };
      error = errorFor(String(detail.code ?? 'NATIVE_IO_ERROR'), String(detail.message ?? ''));
    }
    if (id === null) {
      // A line the bridge could not read as a request: it answers in order,
      // so this is the answer to the oldest request it has not answered.
      if (error) this.emit('protocolError', error);
      const oldest = this.pending.keys().next();
      if (oldest.done) return;
      id = oldest.value;
    }
    if (typeof id !== 'number') return;
    const entry = this.pending.get(id);
    if (!entry) return;
    this.pending.delete(id);
    if (entry.settled) return; // timed out: the late answer is dropped
    entry.settled = true;
    if (entry.timer !== undefined) clearTimeout(entry.timer);
    if (error) entry.reject(error);
    else entry.resolve(message.result);
  }

  private finish(): void {
    if (this.ended) return;
    this.ended = true;
    this.writable = false;
    this.writeQueue = [];
    const status = this.exitStatus ?? -1;
    const pending = [...this.pending.values()];
    this.pending.clear();
    for (const entry of pending) {
      if (entry.settled) continue;
      entry.settled = true;
      if (entry.timer !== undefined) clearTimeout(entry.timer);
      entry.reject(new BridgeExited(`The bridge ended (exit status ${status}) before answering ${entry.action}.`, status));
    }
    for (const stream of [...this.streams]) stream.end();
    this.streams.clear();
    this.resolveEnded(status);
    this.emit('exit', status);
  }
}
