// The start page's own timing, as the page saw it: run by the benchmark in the shell (through
// PELIKORD_DESKTOP_START_PAGE_JS in an isolated run) and in the second floor, as the body of an
// async function once the page has loaded. It waits for the first contentful paint (up to 5 s)
// and answers with the navigation's start on the wall clock (ms since the epoch) and each mark in
// ms after it; a mark the engine does not give is left out.
// A first load that did not end in the start page (it was cancelled) has nothing to say.
const nav = performance.getEntriesByType('navigation')[0];
if (!nav || !location.href.endsWith('/index.html')) return null;
const paint = await new Promise((resolve) => {
  const found = () => performance.getEntriesByName('first-contentful-paint')[0];
  if (found()) return resolve(found());
  try {
    new PerformanceObserver((list, observer) => {
      if (!found()) return;
      observer.disconnect();
      resolve(found());
    }).observe({ type: 'paint', buffered: true });
  } catch (e) {}
  setTimeout(() => resolve(found() || null), 5000);
});
const marks = {};
for (const key of ['fetchStart', 'requestStart', 'responseStart', 'responseEnd', 'domInteractive',
                   'domContentLoadedEventEnd', 'loadEventEnd'])
  marks[key] = nav[key];
for (const entry of performance.getEntriesByType('resource'))
  marks[entry.name.replace(/^.*\//, '')] = entry.responseEnd;
for (const entry of performance.getEntriesByType('paint')) marks[entry.name] = entry.startTime;
if (paint) marks[paint.name] = paint.startTime;
return { origin: performance.timeOrigin, marks };
