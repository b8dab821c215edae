// Entry of the page: mounts the interface; in the shell's self-test mode it
// also runs the bridge self-test.
import { render } from 'preact';
import { App } from './app';
import { runSelfTest } from './selftest';
import './focus_guard';
import './style.css';
import './notes_markup.css';
import './tabs/tabs.css';

render(<App />, document.getElementById('root')!);
if (window.__VELNA_SELF_TEST__ && window.velna) runSelfTest(window.velna);
