// Start page: the shell reports the start-up through window.pkStage and window.pkWork. The page
// calls nothing of the shell; its only way back is the navigation to "retry", which the shell
// intercepts, so the page stays loaded with its state.
'use strict';

(function () {
  const work = {
    done: -1,        // steps finished as last reported; -1: none reported yet
    total: 0,        // steps in all; 0: nothing is painted
    since: 0,        // page clock (ms) when done last changed
    shown: false,    // the work panel has been revealed
    quitting: '',    // the quit notice; once set it replaces every later note
    timer: 0,        // repaint interval, 0 when none runs
    reveal: 0,       // reveal timeout, 0 until one has been scheduled
    label: undefined // text shown after the percentage
  };

  const byId = (id) => document.getElementById(id);
  const now = () => performance.now();
  const asText = (v) => (v === undefined ? '' : String(v));

  function setText(id, value) {
    const el = byId(id);
    if (el) el.textContent = value;
  }

  function hideWork() {
    if (work.timer) clearInterval(work.timer);
    if (work.reveal) clearTimeout(work.reveal);
    work.timer = 0;
    const panel = byId('work');
    const stage = byId('stage');
    if (panel) panel.hidden = true;
    if (stage) stage.hidden = false;
  }

  function paint() {
    if (!work.total) return;
    // Inside a step the fill creeps toward the step's end without reaching it; the real end
    // arrives with the next report.
    const share = work.done < work.total ? 0.9 * (1 - Math.exp(-(now() - work.since) / 8000)) : 0;
    const percent = Math.min(100, Math.round(((work.done + share) / work.total) * 100));
    const fill = byId('work-fill');
    if (fill) {
      fill.style.width = percent + '%';
      if (fill.parentElement) fill.parentElement.setAttribute('aria-valuenow', String(percent));
    }
    setText('work-label', percent + '% \u00b7 ' + work.label);
  }

  window.pkStage = function (text, kind, retry) {
    const stage = byId('stage');
    const stageText = byId('stage-text');
    const button = byId('retry');
    if (!stage || !stageText) return;
    hideWork();
    stageText.textContent = String(text);
    stage.classList.toggle('error', kind === 'error');
    if (button) {
      if (retry === undefined || retry === null || retry === '') {
        button.hidden = true;
      } else {
        button.textContent = String(retry);
        button.hidden = false;
      }
    }
  };

  window.pkWork = function (o) {
    const panel = byId('work');
    if (!panel || o === undefined || o === null) return;
    if (o.quitting !== undefined && o.quitting !== null && o.quitting !== '') {
      work.quitting = String(o.quitting);
      setText('work-note', work.quitting);
      return;
    }
    if (o.done !== work.done) {
      work.done = o.done;
      work.since = now();
    }
    work.total = o.total;
    work.label = asText(o.label);
    setText('work-title', asText(o.title));
    setText('work-note', work.quitting !== '' ? work.quitting : asText(o.note));
    paint();
    if (!work.timer) work.timer = setInterval(paint, 200);
    // Work that ends within 0.4 s never replaces the status line, so the screen does not blink.
    if (!work.shown && !work.reveal) {
      work.reveal = setTimeout(function () {
        work.shown = true;
        panel.hidden = false;
        const stage = byId('stage');
        if (stage) stage.hidden = true;
      }, 400);
    }
  };

  document.addEventListener('DOMContentLoaded', function () {
    const button = byId('retry');
    if (!button) return;
    button.addEventListener('click', function () {
      button.hidden = true;
      window.location.href = 'retry';
    });
  });
})();
