// The geometry of a long list of rows of differing heights of which only the
// rows in view are drawn: each row's height (estimated until it has been drawn
// and measured), the offset of each row, and the rows a scrolled box shows.
// Rows not yet measured take their estimate scaled by how far the measured
// rows were from theirs, so the scroll bar stays close to the truth when the
// estimate is off (long digests wrap in a narrow window). Offsets are rebuilt
// lazily from the first row that changed, so a measurement costs nothing
// until the next question about the layout.

export class VirtualLayout {
  #estimates;
  #measured;
  #offsets;
  #dirtyFrom = 0;
  #measuredSum = 0;
  #estimatedSum = 0;
  #scale = 1;

  // `estimate(i)` gives the height of row i before it has been measured.
  constructor(count, estimate) {
    this.count = count;
    this.#estimates = new Float64Array(count);
    for (let i = 0; i < count; i++) this.#estimates[i] = estimate(i);
    this.#measured = new Float64Array(count);
    this.#offsets = new Float64Array(count + 1);
  }

  #size(i) {
    return this.#measured[i] > 0 ? this.#measured[i] : this.#estimates[i] * this.#scale;
  }

  // Records a measured height; answers whether it changed anything.
  setSize(i, px) {
    if (i < 0 || i >= this.count || !(px > 0) || this.#measured[i] === px) return false;
    if (this.#measured[i] > 0) {
      this.#measuredSum -= this.#measured[i];
    } else {
      this.#estimatedSum += this.#estimates[i];
    }
    this.#measured[i] = px;
    this.#measuredSum += px;
    const scale = this.#estimatedSum > 0 ? this.#measuredSum / this.#estimatedSum : 1;
    if (scale !== this.#scale) {
      this.#scale = scale;
      this.#dirtyFrom = 0;
    } else if (i < this.#dirtyFrom) {
      this.#dirtyFrom = i;
    }
    return true;
  }

  #settle() {
    if (this.#dirtyFrom > this.count) return;
    for (let i = this.#dirtyFrom; i < this.count; i++) this.#offsets[i + 1] = this.#offsets[i] + this.#size(i);
    this.#dirtyFrom = this.count + 1;
  }

  offsetOf(i) {
    this.#settle();
    return this.#offsets[Math.max(0, Math.min(i, this.count))];
  }

  total() {
    return this.offsetOf(this.count);
  }

  // The rows [start, end) that a box scrolled to `top` and `height` pixels
  // high shows, widened by `overscan` rows on each side.
  range(top, height, overscan) {
    this.#settle();
    if (this.count === 0) return { start: 0, end: 0 };
    const first = this.#indexAt(Math.max(0, top));
    const last = this.#indexAt(Math.max(0, top + height));
    return { start: Math.max(0, first - overscan), end: Math.min(this.count, last + 1 + overscan) };
  }

  // The row under the offset y (the last row when y is past the end).
  #indexAt(y) {
    let lo = 0;
    let hi = this.count - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.#offsets[mid] <= y) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }
}
