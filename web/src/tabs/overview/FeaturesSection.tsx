// The built-in tools, one card each: what they do now and where they live.
import { Download, ShieldCheck, SlidersHorizontal } from "lucide-react";
import type { ReactNode } from "react";
import { Panel } from "../../components";
import { LinkButton } from "./LinkButton";
import { downloadCard, optimizerCard, shieldCard, shieldState, type FeatureCard } from "./overviewModel";
import type { OverviewViewProps } from "./overviewProps";

interface FeatureProps {
  testId: string;
  icon: ReactNode;
  name: string;
  card: FeatureCard;
  button: string;
  onOpen: () => void;
}

function Feature({ testId, icon, name, card, button, onOpen }: FeatureProps) {
  return (
    <Panel className="ov-feature" variant="elevated" cut="sm">
      <div className="ov-feature-top inline-row inline-row-wrap" data-testid={testId}>
        <span className="ov-feature-icon">{icon}</span>
        <span className="ov-feature-name">{name}</span>
        <span className={`ov-tag ov-tag-${card.tone}`}>{card.tag}</span>
      </div>
      <div className="ov-feature-title">
        <bdi>{card.title}</bdi>
      </div>
      <p className="ov-muted ov-small ov-feature-text">
        <bdi>{card.text}</bdi>
      </p>
      <div className="ov-feature-foot spread-row">
        <span className="ov-small ov-feature-note">
          <bdi>{card.foot}</bdi>
        </span>
        <LinkButton onClick={onOpen}>{button}</LinkButton>
      </div>
    </Panel>
  );
}

export function FeaturesSection(p: OverviewViewProps) {
  const { shieldStatus, audit, currentDownload, downloaderStats } = p.data;
  const preset = audit?.active_preset;
  return (
    <section className="ov-features">
      <div className="ov-features-head">
        <h3>Included Features &amp; Tools</h3>
        <span className="ov-muted ov-small">Built into Brolt</span>
      </div>
      <div className="ov-feature-grid">
        <Feature
          testId="ov-shield"
          icon={<ShieldCheck size={16} aria-hidden />}
          name="Game & Discord Shield"
          card={shieldCard(shieldState(shieldStatus))}
          button="Open Shield"
          onOpen={() => p.onOpenTab("shield")}
        />
        <Feature
          testId="ov-optimizer"
          icon={<SlidersHorizontal size={16} aria-hidden />}
          name="Connection Optimizer"
          card={{ ...optimizerCard(preset), tone: preset ? "ok" : "info" }}
          button="Tune Connection"
          onOpen={() => p.onOpenTab("optimizer")}
        />
        <Feature
          testId="ov-downloads"
          icon={<Download size={16} aria-hidden />}
          name="Download Accelerator"
          card={downloadCard(currentDownload, downloaderStats?.completed_count ?? 0)}
          button="View Downloads"
          onOpen={() => p.onOpenTab("downloads")}
        />
      </div>
    </section>
  );
}
