// A stand-alone progress page: shows a fraction and a line of text.
'use strict';

// Sets the bar to `fraction` (0 to 1) and the line under it to `text`.
function setProgress(fraction, text) {
  const f = Math.max(0, Math.min(1, Number(fraction) || 0));
  const fill = document.getElementById('progressFill');
  if (fill) fill.style.width = Math.round(f * 100) + '%';
  const line = document.getElementById('progressText');
  if (line && text != null) line.textContent = String(text);
}

document.addEventListener('DOMContentLoaded', () => {
  const style = document.createElement('style');
  style.textContent = `
.progress-page { display: flex; align-items: center; justify-content: center; }
.progress-card { width: min(420px, 90vw); padding: 24px; background: var(--surface); border: 1px solid var(--border-soft);
  border-radius: 14px; box-shadow: var(--shadow); }
.progress-card h1 { margin: 0 0 14px; font-size: 16px; }
.progress-track { height: 8px; border-radius: 8px; background: var(--surface-strong); overflow: hidden; }
.progress-fill { width: 0; height: 100%; background: var(--accent); transition: width 0.3s; }
.progress-card p { margin: 10px 0 0; font-size: 12px; color: var(--text-muted); }`;
  document.head.append(style);
  setProgress(0, 'Preparing…');
});
