// Alert sounds: short sine tones played through Web Audio.

export const tones: Record<string, { freq: number; secs: number } | null> = {
  default: { freq: 880, secs: 0.15 },
  ping: { freq: 880, secs: 0.12 },
  chime: { freq: 1047, secs: 0.22 },
  glass: { freq: 1319, secs: 0.18 },
  bell: { freq: 660, secs: 0.25 },
  none: null,
  silent: null,
};

export function toneFor(name: string | undefined): { freq: number; secs: number } | null {
  const key = (name ?? "default").toLowerCase();
  return key in tones ? tones[key] : tones.default;
}

let ctx: AudioContext | null = null;

export function playTone(name?: string): void {
  const t = toneFor(name);
  if (!t) return;
  try {
    ctx ??= new AudioContext();
    const c = ctx;
    void c.resume().catch(() => {});
    const osc = c.createOscillator();
    const gain = c.createGain();
    const now = c.currentTime;
    osc.type = "sine";
    osc.frequency.setValueAtTime(t.freq, now);
    gain.gain.setValueAtTime(0.0001, now);
    gain.gain.exponentialRampToValueAtTime(0.2, now + 0.02);
    gain.gain.exponentialRampToValueAtTime(0.0001, now + t.secs);
    osc.connect(gain).connect(c.destination);
    osc.start(now);
    osc.stop(now + t.secs);
  } catch {
    // no audio: alerts stay silent
  }
}
