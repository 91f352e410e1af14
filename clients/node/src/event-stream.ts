import { EventOverflow } from './errors.js';
import type { BridgeEvent } from './protocol-types.js';

/**
 * One consumer's queue of events, bounded: a consumer that stops reading
 * costs at most `limit` events of memory and never holds up the bridge or
 * the other consumers. Once full it counts what it loses, and after the
 * events it held it ends with EventOverflow. It ends when the bridge ends.
 */
export class EventStream implements AsyncIterableIterator<BridgeEvent> {
  private readonly queue: BridgeEvent[] = [];
  private head = 0;
  private dropped = 0;
  private ended = false;
  private waiter: ((result: IteratorResult<BridgeEvent>) => void) | null = null;
  private failer: ((error: Error) => void) | null = null;

  constructor(
    readonly channel: string | undefined,
    private readonly limit: number,
    private readonly detach: (stream: EventStream) => void,
  ) {}

  /** Called by the bridge for every event line. */
  push(event: BridgeEvent): void {
    if (this.ended) return;
    if (this.channel !== undefined && event.channel !== this.channel) return;
    if (this.waiter) {
      const resolve = this.waiter;
      this.waiter = this.failer = null;
      resolve({ value: event, done: false });
      return;
    }
    if (this.dropped > 0 || this.queue.length - this.head >= this.limit) {
      this.dropped += 1;
      return;
    }
    this.queue.push(event);
  }

  /** Called by the bridge when it has ended. */
  end(): void {
    if (this.ended) return;
    this.ended = true;
    if (this.waiter) this.settleWaiting();
  }

  next(): Promise<IteratorResult<BridgeEvent>> {
    if (this.head < this.queue.length) {
      const value = this.queue[this.head];
      this.head += 1;
      // Drop the consumed part now and then rather than shifting each time.
      if (this.head >= 1024 && this.head * 2 >= this.queue.length) {
        this.queue.splice(0, this.head);
        this.head = 0;
      }
      return Promise.resolve({ value, done: false });
    }
    if (this.dropped > 0) {
      const error = new EventOverflow(this.dropped, this.limit);
      this.finish();
      return Promise.reject(error);
    }
    if (this.ended) {
      this.finish();
      return Promise.resolve({ value: undefined, done: true });
    }
    return new Promise((resolve, reject) => {
      this.waiter = resolve;
      this.failer = reject;
    });
  }

  return(): Promise<IteratorResult<BridgeEvent>> {
    this.finish();
    if (this.waiter) {
      const resolve = this.waiter;
      this.waiter = this.failer = null;
      resolve({ value: undefined, done: true });
    }
    return Promise.resolve({ value: undefined, done: true });
  }

  [Symbol.asyncIterator](): AsyncIterableIterator<BridgeEvent> {
    return this;
  }

  private settleWaiting(): void {
    const resolve = this.waiter!;
    const reject = this.failer!;
    this.waiter = this.failer = null;
    if (this.dropped > 0) {
      const error = new EventOverflow(this.dropped, this.limit);
      this.finish();
      reject(error);
    } else {
      this.finish();
      resolve({ value: undefined, done: true });
    }
  }

  private finish(): void {
    this.ended = true;
    this.dropped = 0;
    this.queue.length = 0;
    this.head = 0;
    this.detach(this);
  }
}
